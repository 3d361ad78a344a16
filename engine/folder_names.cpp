/*
 * Checks a folder's names one at a time against the disk's limits, the partial-copy naming, and
 * the case-folded keys of the names accepted before.
 */
#include "folder_names.h"

#include <QFile>
#include <QHash>

#include "game_folder.h"
#include "partial_copy.h"

namespace quorrel {

QString FolderNames::whyUnusable(const QString& name) {
  const QString unholdable = GameFolder::whyCannotHoldName(name);
  if (!unholdable.isEmpty()) return unholdable;
  if (partial_copy::isPartialCopyName(QFile::encodeName(name)))
    return QStringLiteral("the launcher keeps its partial copies under such names");
  // The insert fails when an accepted name had the same key, so the first name of such a pair
  // passes and later ones are refused.
  if (keys_.insert(qHash(GameFolder::nameKey(name), QHashSeed::globalSeed())).second) return {};
  return QStringLiteral(
      "another name in this folder differs from it at most in case, and the disk holds the two "
      "as one file");
}

}  // namespace quorrel
