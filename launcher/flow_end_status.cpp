// The status line's text and colour for each way a flow ends.
#include "flow_end_status.h"

#include "colours.h"
#include "transfer_rate.h"

namespace quorrel {

namespace {

// Short enough for the status line; the support log has the whole reason.
QString refusalText(FlowKind kind, const ReleaseRefusal& refusal) {
  // The prefix depends only on the flow kind: Update gets "Update refused", and every other kind,
  // Install included, gets "Install refused".
  const QString refused = kind == FlowKind::Update ? QStringLiteral("Update refused: ")
                                                   : QStringLiteral("Install refused: ");
  // Each reason adds its own tail to the prefix. Older and Expired fill in two values, and
  // Incomplete fills in one.
  switch (refusal.reason) {
    case ReleaseRefusal::Reason::Unsigned:
      return refused + QStringLiteral("the patch server's files are not signed.");
    case ReleaseRefusal::Reason::Unreadable:
      return refused + QStringLiteral("the patch server's manifest cannot be read.");
    case ReleaseRefusal::Reason::NoRelease:
      return refused + QStringLiteral("the patch server's manifest names no release.");
    case ReleaseRefusal::Reason::Older:
      // Example: refusal.release 41 and refusal.accepted 42 give "release 41 is older than release
      // 42, installed before."
      return refused + QStringLiteral("release %1 is older than release %2, installed before.")
                           .arg(refusal.release)
                           .arg(refusal.accepted);
    case ReleaseRefusal::Reason::Expired:
      // The pattern prints year, month, day, hours and minutes, followed by the literal letters
      // UTC.
      return refused + QStringLiteral("release %1 expired on %2.")
                           .arg(refusal.release)
                           .arg(refusal.expired.toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'")));
    case ReleaseRefusal::Reason::Incomplete:
      return refused + QStringLiteral("the patch server does not serve all of release %1.")
                           .arg(refusal.release);
  }
  // This is reached only for a reason value outside the cases above, and it gives the bare prefix.
  return refused;
}

}  // namespace

// An empty result means that this way of ending has no status line of its own.
std::optional<StatusLine> flowEndStatus(FlowKind kind, const FlowResult& result) {
  switch (result.end) {
    case FlowEnd::Done:
      // A finished install always reads the same. Any other kind checks result.changed to tell an
      // update that fetched files from one that found nothing to do.
      if (kind == FlowKind::Install) return StatusLine{kWhite, QStringLiteral("Ready to play!")};
      return StatusLine{kWhite, result.changed ? QStringLiteral("Update complete. Ready to play!")
                                               : QStringLiteral("Game up to date. Ready to play!")};
    // A stop and a declined install both fall through to the same empty result.
    case FlowEnd::Stopped:
    case FlowEnd::InstallDeclined:
      return std::nullopt;
    case FlowEnd::FolderBusy:
      return StatusLine{kWhite, QStringLiteral("Another launcher is updating this game folder.")};
    // The folder refusals are shown in white and invite a click to choose another folder.
    // Connection, space, trust and file failures are shown in red.
    case FlowEnd::ProtectedFolder:
      return StatusLine{kWhite, QStringLiteral("The game cannot be installed in this folder (the "
                                               "root, your home folder or a system folder). "
                                               "Click here to choose another.")};
    case FlowEnd::UnwritableFolder:
      return StatusLine{kWhite, QStringLiteral("The launcher cannot write into this folder (a "
                                               "folder of installed programs, or one you may not "
                                               "change). Click here to choose another.")};
    case FlowEnd::NoConnection:
      return StatusLine{kRed, QStringLiteral("Cannot connect to patch server. Try again later.")};
    case FlowEnd::NoRoom:
      // Both byte counts go through byteCountText, so they share one unit style.
      return StatusLine{kRed, QStringLiteral("Not enough free space on the game folder's disk: "
                                             "%1 to download, %2 free.")
                                  .arg(byteCountText(result.shortfall.needed),
                                       byteCountText(result.shortfall.free))};
    case FlowEnd::Untrusted:
      return StatusLine{kRed, refusalText(kind, result.refusal)};
    case FlowEnd::FileFailed:
      return StatusLine{kRed, (kind == FlowKind::Update ? QStringLiteral("Update failed: %1")
                                                        : QStringLiteral("Install failed: %1"))
                                  .arg(result.failure)};
  }
  // This is reached only for an end value that no case above names.
  return std::nullopt;
}

}  // namespace quorrel
