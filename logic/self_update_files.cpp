/*
 * Finds the launcher's folder and program name from its executable path, and copies an update
 * build over the main executable through a QSaveFile.
 */
#include "self_update_files.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "exception.h"

namespace quorrel {

namespace {

constexpr qint64 kCopyBlockBytes = 1024 * 1024;
constexpr QFile::Permissions kExecutable =
    QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther;

}  // namespace

QString ownProgramName(const QString& executablePath) {
  return QFileInfo(executablePath).fileName();
}

QString launcherFolder(const QString& executablePath) {
  return QFileInfo(executablePath).absolutePath();
}

void makeExecutable(const QString& file) {
  // Adds the execute bits for owner, user, group and others to whatever permissions the file
  // already has.
  QFile::setPermissions(file, QFile::permissions(file) | kExecutable);
}

bool replaceMainExecutable(const QString& updateFile, const QString& mainExecutable) {
  QFile update(updateFile);
  QSaveFile main(mainExecutable);
  if (!update.open(QIODevice::ReadOnly) || !main.open(QIODevice::WriteOnly)) return false;
  for (QByteArray block; !(block = update.read(kCopyBlockBytes)).isEmpty();) main.write(block);
  // A read error cancels the save, so commit() returns false and the old build stays.
  if (update.error() != QFile::NoError) main.cancelWriting();
  // The execute bits are set on the temporary file before commit(), so the renamed build can run
  // at once.
  main.setPermissions(main.permissions() | kExecutable);
  return main.commit();
}

QByteArray contentOf(const QString& file) {
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly))
    throw Exception((file + QStringLiteral(": ") + in.errorString()).toStdString());
  return in.readAll();
}

}  // namespace quorrel
