#include "launcher_update.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <chrono>

#include "build_version.h"
#include "package_files.h"
#include "package_list.h"
#include "platform/system.h"
#include "self_update_files.h"
#include "version_number.h"

namespace quorrel {

namespace {

// Long enough for the other run of the hand-over to end.
constexpr std::chrono::milliseconds kHandOverWait{2000};
// Windows does not let a program that still runs be replaced: when the old
// launcher takes longer than the first wait to end, the copy is tried again
// for a while before the hand-over gives up and starts the old build.
constexpr std::chrono::milliseconds kReplaceRetryWait{500};
constexpr int kReplaceTries = 20;
// A version text this long is ignored, whatever number it holds.
constexpr qsizetype kMaxVersionLength = 10;
// The bound of every file of the launcher's package.
constexpr qint64 kMaxBuildBytes = qint64{256} * 1024 * 1024;
constexpr qint64 kMaxSignatureBytes = 1024;
// Smaller than any real build of the launcher: an error page or a cut file.
constexpr qint64 kMinBuildBytes = 16 * 1024;

// A build that this machine could not run would be announced, started and
// fail at every start, so the player would never see the window.
void requireRunnableBuild(const QString& file) {
  QFile build(file);
  if (!build.open(QIODevice::ReadOnly))
    throw Exception((file + QStringLiteral(": ") + build.errorString()).toStdString());
  if (build.size() < kMinBuildBytes)
    throw Exception(QStringLiteral("the build is only %1 bytes").arg(build.size()).toStdString());
  if (!system::isProgramForThisMachine(build.read(system::kProgramHeaderBytes)))
    throw Exception("the build is not a program for this machine");
}

// The body of a 200 answer; any other status is a failed request.
QString bodyOf(const HttpText& answer, const QString& url) {
  if (answer.status != 200)
    throw HttpError(QStringLiteral("%1: HTTP status %2").arg(url).arg(answer.status).toStdString());
  return answer.text;
}

bool isNewerThanThisBuild(const QString& version) {
  return versionNumber(version) > versionNumber(QString::fromLatin1(build::kLauncherVersion));
}

// Each folder name of `path` as a URL holds it.
QString urlPath(const QString& path) {
  QStringList parts = path.split(QLatin1Char('/'));
  for (QString& part : parts) part = QString::fromLatin1(QUrl::toPercentEncoding(part));
  return parts.join(QLatin1Char('/'));
}

// The names the hand-over keeps for itself: a release that named one of them
// would have the update overwrite its own files.
bool isHandOverName(const QString& path) {
  const QString name = path.toLower();
  return name == kUpdateFile.toLower() || name.startsWith(package_files::kJournal) ||
         name.startsWith(package_list::kFileName) || name.endsWith(package_files::kNewSuffix) ||
         name.endsWith(package_files::kOldSuffix);
}

void requireUsableRelease(const LauncherRelease& release) {
  if (release.expires < QDateTime::currentDateTimeUtc())
    throw Exception("the launcher release expired on " +
                    manifest::expiryText(release.expires).toStdString());
  if (!release.find(kMainExecutable))
    throw Exception("the launcher release does not name " + kMainExecutable.toStdString());
  for (const manifest::Entry& file : release.files)
    if (isHandOverName(file.path))
      throw Exception("the launcher release names " + file.path.toStdString() +
                      ", a name the update keeps for itself");
}

}  // namespace

LauncherUpdate::LauncherUpdate(const LauncherConfig& config, Platform& platform, LogLine log)
    : config_(config),
      platform_(platform),
      log_(std::move(log)),
      folder_(launcherFolder(platform.application.executablePath())),
      keys_(platform.log.stateFolder(), config.updatePublicKey) {}

QString LauncherUpdate::inFolder(const QString& name) const {
  return folder_ + QLatin1Char('/') + name;
}

// Run 2 ends here, once the main executable is its build: a check of its own
// would only be cut off by its ending, and say it failed.
bool LauncherUpdate::finishHandOver() {
  const QString ownName = ownProgramName(platform_.application.executablePath());
  if (ownName == kUpdateFile) {
    platform_.sleeper.sleep(kHandOverWait);
    for (int tries = 1; !replaceMainExecutable(inFolder(kUpdateFile), inFolder(kMainExecutable));
         ++tries) {
      if (tries == kReplaceTries) {
        log_(QStringLiteral("Cannot replace %1; it may still be running").arg(kMainExecutable));
        break;
      }
      platform_.sleeper.sleep(kReplaceRetryWait);
    }
    platform_.shell.openFile(inFolder(kMainExecutable), folder_);
    platform_.application.requestQuit();
    return true;
  }
  if (ownName != kMainExecutable) return false;
  settlePlacement();
  if (QFileInfo(inFolder(kUpdateFile)).isFile()) {
    platform_.sleeper.sleep(kHandOverWait);
    QFile::remove(inFolder(kUpdateFile));
  }
  return false;
}

void LauncherUpdate::settlePlacement() {
  try {
    switch (package_files::settle(folder_, inFolder(kMainExecutable))) {
      case package_files::Settled::Nothing:
        break;
      case package_files::Settled::Finished:
        log_(QStringLiteral("Launcher update finished"));
        break;
      case package_files::Settled::RolledBack:
        log_(QStringLiteral("Launcher update was cut short; the files it replaced are back"));
        break;
    }
  } catch (const Exception& error) {
    log_(QStringLiteral("Launcher update: ") + QString::fromUtf8(error.what()));
  }
}

std::chrono::milliseconds LauncherUpdate::timeLeft(std::chrono::milliseconds limit) const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      checkStarted_ + limit - std::chrono::steady_clock::now());
  if (left.count() <= 0)
    throw Exception(QStringLiteral("the update takes longer than %1 s before the window")
                        .arg(limit.count() / 1000.0)
                        .toStdString());
  return left;
}

std::optional<QString> LauncherUpdate::newerVersion() {
  checkStarted_ = std::chrono::steady_clock::now();
  return keys_.enabled() ? signedReleaseVersion() : announcedVersion();
}

std::optional<QString> LauncherUpdate::announcedVersion() {
  const QString url = config_.webUrl + QStringLiteral("/launcher/version.txt");
  const QString version = bodyOf(platform_.http.get(url), url);
  if (!isNewerThanThisBuild(version)) return std::nullopt;
  if (version.size() >= kMaxVersionLength) return std::nullopt;
  return version;
}

// version.txt is never read: a server could announce any version in it.
std::optional<QString> LauncherUpdate::signedReleaseVersion() {
  const QString url = config_.webUrl + QStringLiteral("/launcher/release");
  const QByteArray text = fetch(url, LauncherRelease::kMaxBytes);
  const QByteArray signature = fetch(url + QStringLiteral(".sig"), kMaxSignatureBytes);
  keys_.verify(text, QString::fromLatin1(signature), "the launcher release");
  LauncherRelease release = LauncherRelease::parse(text);
  requireUsableRelease(release);
  if (!release.nextKey.isEmpty()) keys_.expectNext(release.nextKey);
  if (!isNewerThanThisBuild(release.version)) return std::nullopt;
  release_ = std::move(release);
  return release_->version;
}

bool LauncherUpdate::download() {
  const QString updateFile = inFolder(kUpdateFile);
  QFile::remove(updateFile);
  try {
    if (release_)
      downloadRelease();
    else
      downloadBuild();
    requireRunnableBuild(updateFile);
  } catch (const Exception& error) {
    // The files fetched and checked wait beside their places for the next
    // try, which checks them again before it takes them.
    QFile::remove(updateFile);
    newFiles_.clear();
    log_(QStringLiteral("Launcher update download failed: ") + QString::fromUtf8(error.what()));
    return false;
  }
  makeExecutable(updateFile);
  return true;
}

bool LauncherUpdate::handOver() {
  try {
    const QByteArray newExecutable =
        release_ ? release_->find(kMainExecutable)->sha256 : QByteArray();
    package_files::placeNewFiles(folder_, newFiles_, newExecutable);
  } catch (const Exception& error) {
    discardDownloads();
    log_(QStringLiteral("Launcher update failed: ") + QString::fromUtf8(error.what()));
    return false;
  }
  if (!platform_.shell.openFile(inFolder(kUpdateFile), folder_)) {
    QString reason = QStringLiteral("the downloaded build could not be started");
    try {
      package_files::rollBack(folder_);
    } catch (const Exception& error) {
      reason += QStringLiteral("; ") + QString::fromUtf8(error.what());
    }
    discardDownloads();
    log_(QStringLiteral("Launcher update failed: ") + reason);
    return false;
  }
  platform_.application.requestQuit();
  return true;
}

void LauncherUpdate::downloadBuild() {
  const QString url = config_.webUrl + QStringLiteral("/launcher/") + kMainExecutable;
  platform_.http.download(url, inFolder(kUpdateFile), kMaxBuildBytes,
                          timeLeft(config_.selfUpdateTime));
}

// Every file that differs from the one here; the executable always, as the
// update file. An executable the same as the installed one is refused: it is
// this build, and the update would start over at every start.
void LauncherUpdate::downloadRelease() {
  const manifest::Entry& executable = *release_->find(kMainExecutable);
  if (package_files::matches(inFolder(kMainExecutable), executable))
    throw Exception("the release's " + kMainExecutable.toStdString() +
                    " is the one installed, under another version");
  // Every path is checked before the first byte is fetched.
  std::vector<const manifest::Entry*> differing;
  for (const manifest::Entry& file : release_->files) {
    if (&file == &executable || package_files::matches(inFolder(file.path), file)) continue;
    package_files::requireNoLinkedFolder(folder_, file.path);
    differing.push_back(&file);
  }
  package_list::add(folder_, release_->files);
  for (const manifest::Entry* file : differing) {
    newFiles_.append(file->path);
    downloadReleaseFile(*file, inFolder(file->path + package_files::kNewSuffix));
  }
  downloadReleaseFile(executable, inFolder(kUpdateFile));
}

void LauncherUpdate::downloadReleaseFile(const manifest::Entry& file, const QString& target) {
  const QString url = config_.webUrl + QStringLiteral("/launcher/") + urlPath(release_->version) +
                      QLatin1Char('/') + urlPath(file.path);
  if (file.size > kMaxBuildBytes)
    throw Exception(file.path.toStdString() + " is larger than " + std::to_string(kMaxBuildBytes) +
                    " bytes");
  QDir().mkpath(QFileInfo(target).path());
  // A try that ran out of time keeps what it fetched and checked, so that a
  // slow link finishes the update over a few starts.
  if (package_files::matches(target, file)) {
    log_(QStringLiteral("Launcher update: %1 was fetched before").arg(file.path));
    return;
  }
  // Whatever else stands at the name goes first; a link there is never written through.
  QFile::remove(target);
  platform_.http.download(url, target, std::max<qint64>(file.size, 1),
                          timeLeft(config_.selfUpdateTime));
  if (!package_files::matches(target, file)) {
    QFile::remove(target);
    throw Exception(url.toStdString() + " does not match its size and digest in the release");
  }
  log_(QStringLiteral("Launcher update: fetched %1").arg(file.path));
}

// The body of `url`'s answer, byte for byte, as it was signed.
QByteArray LauncherUpdate::fetch(const QString& url, qint64 maxBytes) {
  QTemporaryDir folder;
  if (!folder.isValid())
    throw Exception("Cannot make a temporary folder: " + folder.errorString().toStdString());
  const QString file = folder.filePath(QStringLiteral("body"));
  platform_.http.download(url, file, maxBytes, timeLeft(config_.selfUpdateCheckTime));
  return contentOf(file);
}

void LauncherUpdate::discardDownloads() {
  QFile::remove(inFolder(kUpdateFile));
  package_files::discardNewFiles(folder_, newFiles_);
  newFiles_.clear();
}

}  // namespace quorrel
