/*
 * Builds, from a signed manifest, the file list, folders and skipped paths that a walk of the
 * patch server's tree would give. The constructor passes each manifest entry through take(), which
 * follows its path one name at a time. A name is reused when an earlier path already kept it as
 * the same kind; the whole path is dropped when one of its prefixes was skipped before. Otherwise
 * the name is judged against depth limits and the FolderNames of its folder. Only kept files
 * become file-list lines, and makeFolders later creates folders_ in the order take() appended
 * them.
 */
#include "release_tree.h"

#include "file_list.h"
#include "game_folder.h"

namespace quorrel {

ReleaseTree::ReleaseTree(const manifest::Manifest& manifest, const QString& remoteRoot,
                         const WalkLimits& limits, SyncObserver& observer) {
  for (const manifest::Entry& entry : manifest.entries())
    if (take(entry.path, remoteRoot, limits, observer))
      fileList_ << file_list::lineOf(remoteRoot + QChar('/') + entry.path, entry.size);
}

// Whether the file at `path` is kept, with the folders it lies in.
bool ReleaseTree::take(const QString& path, const QString& remoteRoot, const WalkLimits& limits,
                       SyncObserver& observer) {
  const QStringList parts = path.split(QChar('/'));
  QString folder;
  for (qsizetype depth = 0; depth < parts.size(); ++depth) {
    const bool isFolder = depth + 1 < parts.size();
    const QString here = folder.isEmpty() ? parts[depth] : folder + QChar('/') + parts[depth];
    // Once a prefix is skipped, every path below it is left out without being logged again.
    if (skipped_.contains(here)) return false;
    QString why;
    if (const auto found = kept_.constFind(here); found != kept_.constEnd()) {
      // A folder kept for "a/b/c" is reused for "a/b/d"; the same name as a file is refused below.
      if (*found == isFolder) {
        folder = here;
        continue;
      }
      why = QStringLiteral("the release names a file and a folder of this name");
    } else if (isFolder && size_t(depth) >= limits.depth) {
      why = QStringLiteral("folders nested more than %1 deep").arg(limits.depth);
    } else {
      // operator[] creates an empty FolderNames the first time a folder is met.
      why = namesIn_[folder].whyUnusable(parts[depth]);
    }
    if (!why.isEmpty()) {
      observer.log(QStringLiteral("Skipping \"%1\" in %2%3: %4")
                       .arg(parts[depth], remoteRoot,
                            folder.isEmpty() ? QString() : QChar('/') + folder, why));
      skipped_.insert(here, why);
      return false;
    }
    // The kind is recorded so that a later path using this name as the other kind is refused.
    kept_.insert(here, isFolder);
    if (isFolder) folders_ << here;
    folder = here;
  }
  return true;
}

void ReleaseTree::makeFolders(const QString& gameFolder) const {
  FolderTrail trail(gameFolder);
  QStringList entered;
  for (const QString& folder : folders_) {
    if (folder.isEmpty()) continue;
    const QStringList parts = folder.split(QChar('/'));
    // folders_ lists parents before children, so only the names past the prefix shared with the
    // trail entered so far need work. For example, after entering [a,b], the folder "a/c" shares 1
    // name, leaves b once, then enters c.
    qsizetype shared = 0;
    while (shared < entered.size() && shared < parts.size() && entered[shared] == parts[shared])
      ++shared;
    for (; entered.size() > shared; entered.removeLast()) trail.leave();
    for (; entered.size() < parts.size(); entered << parts[entered.size()])
      trail.enter(parts[entered.size()]);
  }
}

}  // namespace quorrel
