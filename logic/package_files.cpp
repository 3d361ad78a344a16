#include "package_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <optional>
#include <vector>

#include "exception.h"
#include "log_file.h"
#include "plain_file.h"
#include "sha256.h"

namespace quorrel::package_files {

namespace {

// Far beyond the few hundred files of a package.
constexpr qint64 kMaxJournalBytes = 1024 * 1024;
// The journal's line of the new executable's digest. No release path holds a
// colon, so no path reads as it; a journal of an earlier build names no
// executable.
const QString kExecutableKey = QStringLiteral("sha256:");
// The line of a path the installed package lacked: a roll-back removes it.
const QString kAddedKey = QStringLiteral("added:");

struct Journal {
  struct Path {
    QString path;
    bool added = false;
  };
  std::optional<QByteArray> executableSha256;
  std::vector<Path> paths;
};

QString journalFile(const QString& folder) {
  return folder + QLatin1Char('/') + kJournal;
}

bool isLink(const QFileInfo& entry) {
  return entry.isSymbolicLink() || entry.isJunction();
}

// Something stands at `file`: a file, or a link whatever it leads to.
bool hasEntry(const QString& file) {
  const QFileInfo entry(file);
  return entry.exists() || isLink(entry);
}

// A path of the package read back from the journal: relative and below the
// folder, as the release's paths are.
bool isBelowFolder(const QString& path) {
  if (path.isEmpty() || QDir::isAbsolutePath(path) || path.contains(QLatin1Char(':')) ||
      path.contains(QLatin1Char('\\')))
    return false;
  for (const QString& part : path.split(QLatin1Char('/')))
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return false;
  return true;
}

std::optional<Journal> readJournal(const QString& folder) {
  const std::optional<QByteArray> text = plain_file::read(journalFile(folder), kMaxJournalBytes);
  if (!text) return std::nullopt;
  Journal journal;
  for (const QString& line :
       QString::fromUtf8(*text).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    if (line.startsWith(kExecutableKey)) {
      journal.executableSha256 = QByteArray::fromHex(line.mid(kExecutableKey.size()).toLatin1());
      continue;
    }
    const bool added = line.startsWith(kAddedKey);
    const QString path = added ? line.mid(kAddedKey.size()) : line;
    if (isBelowFolder(path)) journal.paths.push_back({path, added});
  }
  return journal;
}

// Renames `from` to `to`, replacing whatever is there (a link as the link).
void moveOver(const QString& from, const QString& to) {
  QString error;
  if (!log_file::replace(from, to, error))
    throw Exception(
        QStringLiteral("Cannot rename %1 to %2: %3").arg(from, to, error).toStdString());
}

void writeJournal(const QString& folder, const Journal& journal) {
  QByteArray text = kExecutableKey.toLatin1() + journal.executableSha256->toHex() + '\n';
  for (const Journal::Path& entry : journal.paths)
    text += ((entry.added ? kAddedKey : QString()) + entry.path).toUtf8() + '\n';
  // Written whole beside its place, then renamed over it: a journal is
  // there whole or not at all. The one name of the part means that a kill
  // before the rename leaves nothing that the next placement does not
  // replace. A new file, so never what a link at the name leads to.
  const QString part = journalFile(folder) + QStringLiteral(".part");
  QFile::remove(part);
  QFile out(part);
  if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly) || out.write(text) != text.size() ||
      !out.flush())
    throw Exception("Cannot write " + kJournal.toStdString() + ": " +
                    out.errorString().toStdString());
  out.close();
  moveOver(part, journalFile(folder));
}

void place(const QString& folder, const Journal::Path& entry) {
  requireNoLinkedFolder(folder, entry.path);
  const QString file = folder + QLatin1Char('/') + entry.path;
  if (!entry.added) moveOver(file, file + kOldSuffix);
  moveOver(file + kNewSuffix, file);
}

// Every file placed: its new file, checked before the journal was written,
// goes in where the cut left it waiting; the old one goes.
void finishPath(const QString& file, const Journal::Path& entry) {
  const QString old = file + kOldSuffix;
  if (hasEntry(file + kNewSuffix)) {
    if (!entry.added && hasEntry(file) && !hasEntry(old)) moveOver(file, old);
    moveOver(file + kNewSuffix, file);
  }
  if (hasEntry(file))
    QFile::remove(old);
  else if (hasEntry(old))
    moveOver(old, file);  // the only copy there is
}

// Every old file back. A path is in one of three states whichever rename was
// cut: not moved (its new file waits), moved aside (only its old file is
// there) or placed; and each step here leaves one of them, so a roll-back
// that is itself cut can run again.
void rollBackPath(const QString& file, const Journal::Path& entry) {
  const QString fresh = file + kNewSuffix;
  if (entry.added) {
    if (!hasEntry(fresh)) QFile::remove(file);
  } else if (hasEntry(file + kOldSuffix)) {
    moveOver(file + kOldSuffix, file);
  }
  QFile::remove(fresh);
}

// Applies `step` to every path the journal names that passes through no
// link, then removes the journal; Exception naming what failed, with the
// journal kept for the next start, when a step failed.
template <typename Step>
void settlePaths(const QString& folder, const Journal& journal, bool lastFirst, Step step) {
  QStringList failures;
  const qsizetype count = static_cast<qsizetype>(journal.paths.size());
  for (qsizetype i = 0; i < count; ++i) {
    const Journal::Path& entry = journal.paths[lastFirst ? count - 1 - i : i];
    try {
      requireNoLinkedFolder(folder, entry.path);
      step(folder + QLatin1Char('/') + entry.path, entry);
    } catch (const Exception& error) {
      failures << QString::fromUtf8(error.what());
    }
  }
  if (!failures.isEmpty()) throw Exception(failures.join(QStringLiteral("; ")).toStdString());
  QFile::remove(journalFile(folder));
}

void rollBackJournal(const QString& folder, const Journal& journal) {
  settlePaths(folder, journal, true, rollBackPath);
}

bool isBuild(const QString& executable, const QByteArray& sha256) {
  QFile in(executable);
  Sha256 hash;
  return in.open(QIODevice::ReadOnly) && hash.addData(in) && hash.result() == sha256;
}

}  // namespace

bool matches(const QString& file, const manifest::Entry& entry) {
  // Never through a link, nor waiting on a pipe.
  const QFileInfo info(file);
  if (isLink(info) || !info.isFile()) return false;
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly) || in.size() != entry.size) return false;
  Sha256 hash;
  return hash.addData(in) && hash.result() == entry.sha256;
}

void requireNoLinkedFolder(const QString& folder, const QString& path) {
  const QStringList parts = path.split(QLatin1Char('/'));
  QString reached = folder;
  for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
    reached += QLatin1Char('/') + parts[i];
    if (isLink(QFileInfo(reached)))
      throw Exception(QStringLiteral("%1 passes through the link %2, which the update never "
                                     "writes through")
                          .arg(path, reached)
                          .toStdString());
  }
}

void placeNewFiles(const QString& folder, const QStringList& paths,
                   const QByteArray& newExecutableSha256) {
  if (paths.isEmpty()) return;
  Journal journal{newExecutableSha256, {}};
  for (const QString& path : paths) {
    requireNoLinkedFolder(folder, path);
    const QString file = folder + QLatin1Char('/') + path;
    // An old file of an earlier hand-over would be taken for this one's.
    QFile::remove(file + kOldSuffix);
    journal.paths.push_back({path, !hasEntry(file)});
  }
  writeJournal(folder, journal);
  try {
    for (const Journal::Path& entry : journal.paths) place(folder, entry);
  } catch (const Exception&) {
    rollBackJournal(folder, journal);
    throw;
  }
}

Settled settle(const QString& folder, const QString& mainExecutable) {
  const std::optional<Journal> journal = readJournal(folder);
  if (!journal) return Settled::Nothing;
  if (journal->executableSha256 && !isBuild(mainExecutable, *journal->executableSha256)) {
    rollBackJournal(folder, *journal);
    return Settled::RolledBack;
  }
  settlePaths(folder, *journal, false, finishPath);
  return Settled::Finished;
}

void rollBack(const QString& folder) {
  if (const std::optional<Journal> journal = readJournal(folder)) rollBackJournal(folder, *journal);
}

void discardNewFiles(const QString& folder, const QStringList& paths) {
  for (const QString& path : paths) {
    try {
      requireNoLinkedFolder(folder, path);
      QFile::remove(folder + QLatin1Char('/') + path + kNewSuffix);
    } catch (const Exception&) {
      // Never written through the link, so nothing of it lies there.
    }
  }
}

}  // namespace quorrel::package_files
