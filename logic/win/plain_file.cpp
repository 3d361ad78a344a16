#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <QDir>
#include <algorithm>

#include "plain_file.h"
#include "win/handle.h"
#include "win/qt_wide_text.h"

namespace quorrel::plain_file {

namespace {

// The handle of the plain file at `path`, with its size; an invalid one when
// no such file is there or it holds more than `maxBytes`.
win::Handle openPlain(const QString& path, qint64 maxBytes, qint64& size) {
  // The entry itself, a link as the link.
  win::Handle file(CreateFileW(win::wide(QDir::toNativeSeparators(path)), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return win::Handle();
  size = (qint64{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > maxBytes) return win::Handle();
  return file;
}

}  // namespace

std::optional<QByteArray> read(const QString& path, qint64 maxBytes) {
  qint64 size = 0;
  const win::Handle file = openPlain(path, maxBytes, size);
  if (!file.valid()) return std::nullopt;
  // One byte more than the size tells a file that grew since.
  QByteArray content(size + 1, Qt::Uninitialized);
  qint64 done = 0;
  while (done < content.size()) {
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(std::min<qint64>(content.size() - done, 1 << 20));
    if (!ReadFile(file.get(), content.data() + done, wanted, &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    done += got;
  }
  if (done == content.size()) return std::nullopt;
  content.truncate(done);
  return content;
}

bool openForReading(QFile& file, const QString& path, qint64 maxBytes) {
  qint64 size = 0;
  win::Handle handle = openPlain(path, maxBytes, size);
  if (!handle.valid()) return false;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDONLY);
  if (fd < 0) return false;
  handle.release();  // the descriptor owns it now
  if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) return true;
  _close(fd);
  return false;
}

}  // namespace quorrel::plain_file
