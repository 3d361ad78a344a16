#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "manifest.h"

// The files of the launcher's package besides its executable (the SFTP
// library, Qt and the other libraries, plugins), as the self-update replaces
// them, by their paths below the launcher's folder. A new file waits beside
// its place until every file of the release has arrived and been checked;
// then each is renamed into place, so that no file is ever half written, and
// the file it replaces is kept beside it until the new executable is in
// place. A running program may rename the libraries it has loaded on every
// system, but not overwrite them.
//
// The hand-over can be cut anywhere, between any two renames. The journal,
// written before the first rename, names the new executable and every path,
// so that the next start of the main executable either finishes the
// placement (the main executable is the new build) or puts every old file
// back (it is still the old one): old or new, never a mix, and never a path
// left empty.
//
// Nothing is written, renamed or deleted through a link in the launcher's
// folder: a path whose folders pass through one is refused, since the link
// leads to files the update does not own (a shared plugin folder, say). A
// link in a file's own place is replaced, as a rename replaces it, never
// written through.
namespace quorrel::package_files {

inline const QString kNewSuffix = QStringLiteral(".quorrel-new");
inline const QString kOldSuffix = QStringLiteral(".quorrel-old");
// The hand-over under way, in the launcher's folder.
inline const QString kJournal = QStringLiteral("quorrel_update.files");

// Whether `file` is a plain file (no link) that holds what `entry` names:
// its size and SHA-256.
bool matches(const QString& file, const manifest::Entry& entry);

// Exception naming the link when a folder of `path` below `folder` is a link.
void requireNoLinkedFolder(const QString& folder, const QString& path);

// Renames each path's new file into place, keeping the one it replaces, and
// records the paths and `newExecutableSha256` (the digest of the build that
// goes with them) in the journal first. Exception when one cannot be
// placed: what was placed is put back then.
void placeNewFiles(const QString& folder, const QStringList& paths,
                   const QByteArray& newExecutableSha256);

enum class Settled { Nothing, Finished, RolledBack };
// At a start of `mainExecutable` in `folder`: finishes the hand-over the
// journal records when `mainExecutable` is its new build (or the journal
// names none), removing the old files, and puts every old file back
// otherwise. The journal goes last, so a start cut short settles again.
Settled settle(const QString& folder, const QString& mainExecutable);
// Puts back the files the journal names, in place of their new ones, and
// removes the journal.
void rollBack(const QString& folder);
// Removes the new files of `paths` that wait beside their places.
void discardNewFiles(const QString& folder, const QStringList& paths);

}  // namespace quorrel::package_files
