#include <windows.h>

#include <QDir>
#include <algorithm>

#include "plain_file.h"
#include "win/handle.h"
#include "win/qt_wide_text.h"

namespace quorrel::plain_file {

std::optional<QByteArray> read(const QString& path, qint64 maxBytes) {
  // The entry itself, a link as the link.
  const win::Handle file(CreateFileW(win::wide(QDir::toNativeSeparators(path)), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return std::nullopt;
  const qint64 size = (qint64{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > maxBytes) return std::nullopt;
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

}  // namespace quorrel::plain_file
