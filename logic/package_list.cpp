/*
 * Appends a release's file paths to the installer's package list in the launcher's folder. add()
 * reads the list only when something stands at its name, decodes it with pathsIn, and compares
 * paths without regard to letter case. It rewrites the whole list through write() only when a path
 * was added. write() builds the new text beside the list and hands it to log_file::replace, so the
 * list is swapped whole.
 */
#include "package_list.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringConverter>
#include <QStringList>
#include <optional>

#include "exception.h"
#include "log_file.h"
#include "plain_file.h"

namespace quorrel::package_list {

namespace {

// The UTF-16LE byte order mark that the uninstaller's text begins with.
const QByteArray kByteOrderMark = QByteArrayLiteral("\xFF\xFE");

[[noreturn]] void refuse(const QString& reason) {
  throw Exception((kFileName + QStringLiteral(": ") + reason).toStdString());
}

// Something stands at `file`: a file, or a link whatever it leads to.
bool hasEntry(const QString& file) {
  const QFileInfo entry(file);
  return entry.exists() || entry.isSymbolicLink() || entry.isJunction();
}

// An odd byte count is refused, since each UTF-16 unit is two bytes. Lines ended by "\r\n" lose
// their "\r", and empty lines are dropped.
QStringList pathsIn(const QByteArray& text) {
  if (!text.startsWith(kByteOrderMark) || text.size() % 2 != 0)
    refuse(QStringLiteral("not UTF-16LE text"));
  QStringDecoder decode(QStringConverter::Utf16LE);
  const QString decoded = decode(QByteArrayView(text).sliced(kByteOrderMark.size()));
  if (decode.hasError()) refuse(QStringLiteral("not UTF-16LE text"));
  QStringList paths = decoded.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  for (QString& path : paths)
    if (path.endsWith(QLatin1Char('\r'))) path.chop(1);
  return paths;
}

// Written whole beside its place, then renamed over it: the list is there
// whole or not at all, and a link at its name is replaced, not written
// through.
void write(const QString& file, const QStringList& paths) {
  QStringEncoder encode(QStringConverter::Utf16LE);
  const QByteArray text =
      kByteOrderMark + QByteArray(encode(paths.join(QLatin1Char('\n')) + QLatin1Char('\n')));
  const QString part = file + QStringLiteral(".part");
  // A part left by a write that was cut short goes first, since NewOnly refuses to open an
  // existing file.
  QFile::remove(part);
  QFile out(part);
  if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly) || out.write(text) != text.size() ||
      !out.flush())
    refuse(out.errorString());
  out.close();
  QString error;
  if (!log_file::replace(part, file, error)) refuse(error);
}

}  // namespace

void add(const QString& folder, const std::vector<manifest::Entry>& files) {
  const QString file = folder + QLatin1Char('/') + kFileName;
  // A dangling link still counts as an entry, so plain_file::read refuses it rather than it being
  // skipped.
  if (!hasEntry(file)) return;
  const std::optional<QByteArray> text = plain_file::read(file, kMaxBytes);
  if (!text) refuse(QStringLiteral("not a plain file of at most %1 bytes").arg(kMaxBytes));
  QStringList paths = pathsIn(*text);
  QSet<QString> listed;
  // Lowercased, so "Qt6Core.dll" and "qt6core.dll" are one path. New paths join the set too, so a
  // path a release names twice is appended once.
  for (const QString& path : paths) listed.insert(path.toLower());
  const qsizetype before = paths.size();
  for (const manifest::Entry& entry : files) {
    if (listed.contains(entry.path.toLower())) continue;
    listed.insert(entry.path.toLower());
    paths.append(entry.path);
  }
  // When no path was new, the list is left untouched.
  if (paths.size() > before) write(file, paths);
}

}  // namespace quorrel::package_list
