#pragma once

#include <QString>
#include <cstddef>
#include <unordered_set>

namespace quorrel {

// The names of one folder of the server's tree, as the game folder is to
// hold them, whether they come from the patch server's listing or from a
// release's manifest.
class FolderNames {
 public:
  // Why `name` must not become a local path in the folder, or empty when it
  // may: the disk cannot hold it, the launcher keeps its partial copies
  // under such names, or another name of the folder differs from it at most
  // in case, so the disk holds the two as one file (the first one kept).
  QString whyUnusable(const QString& name);

 private:
  // A digest under the process's random seed: a server cannot choose names
  // that meet, and a folder of many names costs little memory.
  std::unordered_set<size_t> keys_;
};

}  // namespace quorrel
