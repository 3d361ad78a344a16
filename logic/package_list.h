#pragma once

#include <QString>
#include <vector>

#include "manifest.h"

// The list of the package's files that the Windows installer leaves in the
// launcher's folder: its uninstaller removes each file it names (and what the
// self-update left beside it), and an install over an earlier one removes
// them before it puts the new package in place. Nothing else in the folder is
// the launcher's to remove, so the self-update adds every file of a release
// to the list before it writes any of them.
//
// UTF-16LE text, as the uninstaller reads it: a byte order mark, then one
// path a line, below the folder with "/" between its names, each line ended
// by "\n".
namespace quorrel::package_list {

inline const QString kFileName = QStringLiteral("quorrel_package.files");

// Far beyond the paths of a package's few hundred files.
constexpr qint64 kMaxBytes = 1024 * 1024;

// Adds the paths of `files` that the list in `folder` does not name yet, in
// any letter case, to its end. Without a list it does nothing: a folder no
// installer made has no uninstaller to read one. The list is replaced whole,
// never written through a link. Exception when it cannot be read (no plain
// file, larger than kMaxBytes, or not such text) or written.
void add(const QString& folder, const std::vector<manifest::Entry>& files);

}  // namespace quorrel::package_list
