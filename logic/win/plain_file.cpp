#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <QDir>

#include "plain_file.h"
#include "win/handle.h"
#include "win/qt_wide_text.h"

namespace quorrel::plain_file {

namespace {

// The handle of the plain file at `path`; an invalid one when no such file
// is there or it holds more than `maxBytes`.
win::Handle openPlain(const QString& path, qint64 maxBytes) {
  // The entry itself, a link as the link.
  win::Handle file(CreateFileW(win::wide(QDir::toNativeSeparators(path)), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return win::Handle();
  const qint64 size = (qint64{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > maxBytes) return win::Handle();
  return file;
}

}  // namespace

bool openForReading(QFile& file, const QString& path, qint64 maxBytes) {
  win::Handle handle = openPlain(path, maxBytes);
  if (!handle.valid()) return false;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDONLY);
  if (fd < 0) return false;
  handle.release();  // the descriptor owns it now
  if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) return true;
  _close(fd);
  return false;
}

}  // namespace quorrel::plain_file
