#include "plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "posix/descriptor.h"

namespace quorrel::plain_file {

using posix::Descriptor;

namespace {

// The descriptor of the plain file at `path`; none (below 0) when no such
// file is there or it holds more than `maxBytes`.
Descriptor openPlain(const QString& path, qint64 maxBytes) {
  // Not blocking: opening a pipe to read would wait for a writer.
  Descriptor fd(
      ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_size > maxBytes)
    return Descriptor();
  return fd;
}

}  // namespace

bool openForReading(QFile& file, const QString& path, qint64 maxBytes) {
  Descriptor fd = openPlain(path, maxBytes);
  if (fd.get() < 0 || !file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
    return false;
  fd.release();  // the file closes it now
  return true;
}

}  // namespace quorrel::plain_file
