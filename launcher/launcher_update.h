#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "launcher_config.h"
#include "launcher_release.h"
#include "platform/platform.h"
#include "update_keys.h"

namespace quorrel {

// The launcher's self-update: the version check against the distribution
// server, the download of a newer build and the hand-over between the old and
// the new executable. The window says what happens; this does it.
//
// An update takes three runs, all in the launcher's own folder (its
// executable's), whatever folder is current. Run 1 (the old build as
// "QuorrelLauncher") downloads the new build as "quorrel_launcher", starts it
// and ends. Run 2 (the new build as "quorrel_launcher") puts itself in place
// of "QuorrelLauncher", starts that and ends. Run 3 (the new build as
// "QuorrelLauncher") removes "quorrel_launcher". Which run this is follows
// only from the program's own file name and whether the update file exists.
//
// A launcher with an update key trusts only the signed release of the whole
// package: it fetches the files that differ, checks each against the
// release, and run 1 puts the others than the executable in place just before
// it starts the new build, so that the new build starts with its own
// libraries. Every start of "QuorrelLauncher" first finishes or rolls back a
// placement that was cut short (see package_files.h). Without a key,
// version.txt announces the version and only the executable is replaced.
//
// All of it runs before the window shows, so all of it is bounded in time:
// the signed check as the version text is, the whole update by the
// configured time (see LauncherConfig).
class LauncherUpdate {
 public:
  using LogLine = std::function<void(const QString&)>;

  LauncherUpdate(const LauncherConfig& config, Platform& platform, LogLine log);

  // Runs 2 and 3 of the hand-over, and the settling of a cut placement.
  // Neither stops the start-up. True when this run handed over to the main
  // executable and is ending: it has nothing left to check.
  bool finishHandOver();

  // The version the server announces when it is above this build's, and
  // nothing otherwise; an Exception when the check fails, or when the signed
  // release is refused (its signature, its form or its expiry).
  std::optional<QString> newerVersion();

  // Run 1: true once the update file holds the whole announced build (and
  // every other file of a signed release that differs waits beside its
  // place, checked), and may be run. A left-over update file
  // never counts: it is deleted first, and so is anything short of a good
  // download. A failure's reason goes to the log.
  bool download();
  // Puts the release's other files in place, starts the downloaded build and
  // asks this run to end; false (the build removed, the files put back, the
  // reason logged) when it could not be started.
  bool handOver();

 private:
  std::optional<QString> announcedVersion();
  std::optional<QString> signedReleaseVersion();
  void downloadBuild();
  void downloadRelease();
  void downloadReleaseFile(const manifest::Entry& file, const QString& target);
  QByteArray fetch(const QString& url, qint64 maxBytes);
  void discardDownloads();
  void settlePlacement();
  // `name` in the launcher's folder.
  QString inFolder(const QString& name) const;
  // What is left of `limit`, counted from the start of the check; Exception
  // when nothing is.
  std::chrono::milliseconds timeLeft(std::chrono::milliseconds limit) const;

  const LauncherConfig& config_;
  Platform& platform_;
  LogLine log_;
  // The launcher's folder, where every file of the update lies.
  QString folder_;
  UpdateKeys keys_;
  std::chrono::steady_clock::time_point checkStarted_;
  std::optional<LauncherRelease> release_;
  // The paths of the package whose new files wait beside them.
  QStringList newFiles_;
};

}  // namespace quorrel
