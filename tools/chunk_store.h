#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <vector>

#include "chunk_release.h"
#include "manifest.h"

namespace quorrel::make_manifest {

class OutFolders;

// Publishes every file of `entries` below OUT as content-defined chunks, for launchers that fetch
// only the chunks they lack: each chunk not stored yet (by this run or an earlier one) goes into a
// pack, and each file gets an index of where its chunks lie. An index is written only after the
// packs it names. Returns the chunk list's entries, one for each path of a file that is not
// empty. `sources` names the file each entry's bytes are read from, below the open folder `tree`
// (shown as `shownRoot`). Prints what it wrote; an earlier index it cannot use it names on stderr.
std::vector<chunk_release::ChunkedFile> writeChunks(const std::vector<manifest::Entry>& entries,
                                                    const std::map<QString, QByteArray>& sources,
                                                    int tree, const QByteArray& shownRoot,
                                                    OutFolders& out);

}  // namespace quorrel::make_manifest
