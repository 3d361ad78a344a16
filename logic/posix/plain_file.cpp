#include "plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

#include "posix/descriptor.h"

namespace quorrel::plain_file {

using posix::Descriptor;

namespace {

// The descriptor of the plain file at `path`, with its size; none (below 0)
// when no such file is there or it holds more than `maxBytes`.
Descriptor openPlain(const QString& path, qint64 maxBytes, qint64& size) {
  // Not blocking: opening a pipe to read would wait for a writer.
  Descriptor fd(
      ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_size > maxBytes)
    return Descriptor();
  size = opened.st_size;
  return fd;
}

}  // namespace

std::optional<QByteArray> read(const QString& path, qint64 maxBytes) {
  qint64 size = 0;
  const Descriptor fd = openPlain(path, maxBytes, size);
  if (fd.get() < 0) return std::nullopt;
  // One byte more than the size tells a file that grew since.
  QByteArray content(size + 1, Qt::Uninitialized);
  qint64 done = 0;
  while (done < content.size()) {
    const ssize_t got = ::read(fd.get(), content.data() + done, content.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    done += got;
  }
  if (done == content.size()) return std::nullopt;
  content.truncate(done);
  return content;
}

bool openForReading(QFile& file, const QString& path, qint64 maxBytes) {
  qint64 size = 0;
  Descriptor fd = openPlain(path, maxBytes, size);
  if (fd.get() < 0 || !file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
    return false;
  fd.release();  // the file closes it now
  return true;
}

}  // namespace quorrel::plain_file
