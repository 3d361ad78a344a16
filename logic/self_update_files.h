#pragma once

#include <QByteArray>
#include <QString>

// The files of the launcher's self-update. They lie in the launcher's own
// folder, the one its executable is in, whatever folder is current: a
// launcher started from a terminal elsewhere updates itself, not that folder.
namespace quorrel {

#ifdef Q_OS_WIN
inline const QString kExecutableSuffix = QStringLiteral(".exe");
#else
inline const QString kExecutableSuffix;
#endif

// File names in the launcher's folder.
inline const QString kMainExecutable = QStringLiteral("QuorrelLauncher") + kExecutableSuffix;
inline const QString kUpdateFile = QStringLiteral("quorrel_launcher") + kExecutableSuffix;

// The running program's file name, which tells its part in the hand-over.
QString ownProgramName(const QString& executablePath);
// The folder of the running program: the launcher's folder.
QString launcherFolder(const QString& executablePath);

void makeExecutable(const QString& file);

// Copies `updateFile` beside `mainExecutable` under a temporary name and
// renames it over, so the main executable is at every moment one whole
// build. Whether it did: a failure leaves the old build in place.
bool replaceMainExecutable(const QString& updateFile, const QString& mainExecutable);

// The whole content of `file`; Exception when it cannot be read.
QByteArray contentOf(const QString& file);

}  // namespace quorrel
