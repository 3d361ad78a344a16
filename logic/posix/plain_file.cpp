#include "plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

#include "posix/descriptor.h"

namespace quorrel::plain_file {

std::optional<QByteArray> read(const QString& path, qint64 maxBytes) {
  // Not blocking: opening a pipe to read would wait for a writer.
  const posix::Descriptor fd(
      ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_size > maxBytes)
    return std::nullopt;
  // One byte more than the size tells a file that grew since.
  QByteArray content(opened.st_size + 1, Qt::Uninitialized);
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

}  // namespace quorrel::plain_file
