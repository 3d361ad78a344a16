#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <optional>

// Reading a small file of the launcher's own (its state, the self-update's
// journal) that someone else may have put something else in place of: each
// system does it in its own way (posix/ and win/).
namespace quorrel::plain_file {

// The content of the plain file at `path`, read without following a link at
// its name and without waiting on whatever else may stand there (a pipe, a
// device); nothing when no such file is there or it holds more than
// `maxBytes`.
std::optional<QByteArray> read(const QString& path, qint64 maxBytes);

// Opens the plain file at `path` in `file` to read it a piece at a time, on
// the same terms as read(): false when no such file is there or it holds
// more than `maxBytes`.
bool openForReading(QFile& file, const QString& path, qint64 maxBytes);

}  // namespace quorrel::plain_file
