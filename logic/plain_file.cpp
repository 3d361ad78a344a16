#include "plain_file.h"

namespace quorrel::plain_file {

// Each system opens the file in its own way; the reading is the same. A file
// that grew past the bound since it was opened is not taken either.
std::optional<QByteArray> read(const QString& path, qint64 maxBytes) {
  QFile file;
  if (!openForReading(file, path, maxBytes)) return std::nullopt;
  const QByteArray content = file.read(maxBytes + 1);
  if (file.error() != QFileDevice::NoError || content.size() > maxBytes) return std::nullopt;
  return content;
}

}  // namespace quorrel::plain_file
