#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include "manifest.h"
#include "sync_observer.h"
#include "tree_walk.h"

namespace quorrel {

// The tree a release's manifest names, as the walk of the patch server's
// tree would give it, for a flow that read the release over HTTPS and logs
// in to the patch server only for a file the mirrors do not deliver: the
// file list's lines (the patch server's paths with the manifest's sizes),
// the folders, and the paths left out with why, by the walk's rules.
class ReleaseTree {
 public:
  // Every path the game folder cannot hold is logged and left out, with
  // everything below it; so is one nested deeper than `limits` allows.
  ReleaseTree(const manifest::Manifest& manifest, const QString& remoteRoot,
              const WalkLimits& limits, SyncObserver& observer);

  // Makes the folders below `gameFolder` that are not there yet, never
  // through a link. InOutError when one cannot be made.
  void makeFolders(const QString& gameFolder) const;

  const QStringList& fileList() const { return fileList_; }
  // Below the game folder, parents first; "" is the game folder itself.
  const QStringList& folders() const { return folders_; }
  const QHash<QString, QString>& skipped() const { return skipped_; }

 private:
  bool take(const QString& path, const QString& remoteRoot, const WalkLimits& limits,
            SyncObserver& observer);

  QStringList fileList_;
  QStringList folders_{QString()};
  QHash<QString, QString> skipped_;
  QHash<QString, FolderNames> namesIn_;  // by folder
  QHash<QString, bool> kept_;            // every path kept: true for a folder
};

}  // namespace quorrel
