#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "chunk_index.h"
#include "chunk_release.h"
#include "flow_progress.h"
#include "game_folder.h"
#include "mirror_client.h"
#include "mirror_ranges.h"
#include "sync_observer.h"
#include "sync_plan.h"

namespace quorrel {

// Files that differ fetched as the chunks they lack: each file's index comes
// from the mirrors, the chunks its old file holds are found by cutting that
// file as the release was cut, and only the others are fetched, neighbouring
// ones of a pack as one range, the ranges of every file several at once. A
// file is written into its partial copy from its first byte to its last, so
// a copy left by a close is gone on with by this road and by the whole
// object's alike; only a whole file whose SHA-256 is the manifest's is put
// in place. What this road cannot bring, the whole object brings.
class ChunkRoad {
 public:
  ChunkRoad(const GameFolder& folder, MirrorClient& client, QStringList mirrors,
            const chunk_release::ChunkRelease& release, FlowProgress& progress,
            SyncObserver& observer, std::function<bool()> stopped);
  ~ChunkRoad();

  // Plans the files of `files` to fetch that the release keeps as chunks,
  // in their order: their indexes are fetched and their old files read. A
  // file whose index no mirror delivers whole and matching is left to come
  // whole, with a log line. FlowStopping when the player closes meanwhile.
  void plan(const std::vector<FileToSync>& files);
  // Whether `file` takes this road.
  bool takes(const FileToSync& file) const;
  // The bytes the planned files need from the network: their chunks as the
  // packs keep them, and the indexes read.
  std::int64_t bytesToFetch() const { return bytesToFetch_; }

  enum class Result { kDelivered, kFailed };
  // Builds `file` in its partial copy and puts it in place once whole and
  // matching: kFailed, logged, when the mirrors did not deliver its chunks
  // (it comes whole then). The files must come in the order planned.
  // InOutError from the disk and FlowStopping come out as they are.
  Result fetch(const FileToSync& file);

 private:
  struct FilePlan;
  struct Piece;
  struct Assembly;
  std::unique_ptr<FilePlan> planFile(const FileToSync& file, chunk_index::Index index);
  std::function<void(std::chrono::seconds, int, int)> showWait();
  void findOnDisk(const FileToSync& file, FilePlan& plan);
  void assemble(const FileToSync& file, const FilePlan& plan, TStream& stream, std::int64_t from,
                Assembly& assembly);
  static QByteArray fromDisk(OpenFile& old, const Piece& piece, const chunk_index::Chunk& chunk);
  QByteArray fromMirror(const FileToSync& file, const Piece& piece, const chunk_index::Chunk& chunk,
                        Assembly& assembly);
  std::vector<chunk_index::Index> fetchIndexes(const std::vector<const FileToSync*>& files);

  const GameFolder& folder_;
  MirrorClient& client_;
  QStringList mirrors_;
  const chunk_release::ChunkRelease& release_;
  ContentChunker chunker_;
  FlowProgress& progress_;
  SyncObserver& observer_;
  std::function<bool()> stopped_;
  std::function<void()> turn_;
  QHash<QString, std::shared_ptr<FilePlan>> plans_;
  std::vector<ObjectRange> ranges_;
  std::unique_ptr<MirrorRanges> fetches_;
  // The range taken last, which the next chunk may share.
  std::optional<std::size_t> heldRange_;
  MirrorRanges::Delivery held_;
  std::int64_t bytesToFetch_ = 0;
};

}  // namespace quorrel
