#pragma once

#include <QHash>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "chunk_road.h"
#include "file_source.h"
#include "flow_progress.h"
#include "game_folder.h"
#include "hash_cache.h"
#include "mirror_client.h"
#include "sleeper.h"
#include "sync_observer.h"
#include "sync_plan.h"

namespace quorrel {

// The mirrors a flow tries, in order, for each file the manifest names,
// before the patch server; and the client that reaches them.
struct Mirrors {
  QStringList urls;
  MirrorClient& client;
};

// Waits `wait` before try `attempt` of `tries`, shown to the observer, giving
// it its turn all along; false when `stopped` came to hold meanwhile.
bool waitBeforeTry(SyncObserver& observer, Sleeper& sleeper, const std::function<bool()>& stopped,
                   RetryCause cause, size_t attempt, size_t tries, std::chrono::seconds wait);

// Fetches the files of a flow, one at a time, from a FileSource into the game
// folder: after a short pause, into the file's partial copy (going on from
// what an earlier fetch of the same server file left), checked against the
// manifest's digest when there is one and fetched once more when it does not
// match, and tried again on a new connection when the network lost the old.
// With mirrors, a file with a digest is first fetched as their object: the
// patch server serves it only when no mirror delivers it whole and checked.
class Fetcher {
 public:
  // The waits before the tries that follow a lost connection: a short drop
  // costs little, and a longer outage is not hammered.
  static constexpr std::chrono::seconds kRetryWaits[] = {
      std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15)};
  static constexpr size_t kTries = std::size(kRetryWaits) + 1;

  // `stopped` tells whether the player closed the launcher; `flowId` names
  // the flow, whose own partial copies of files without a digest are the
  // only ones it goes on from.
  Fetcher(FileSource& source, const GameFolder& folder, FlowProgress& progress, Sleeper& sleeper,
          SyncObserver& observer, FlowKind kind, std::optional<HashCache>& hashes,
          std::uint64_t flowId, std::function<bool()> stopped,
          std::optional<Mirrors> mirrors = std::nullopt);

  // Plans the files of `files` the mirrors keep as chunks in `release` to
  // come as the chunks they lack (see ChunkRoad), and puts them in the order
  // the packs hold them, in the places of `files` they held. FlowStopping
  // when the player closes meanwhile.
  void planChunks(std::vector<FileToSync>& files, const chunk_release::ChunkRelease& release);
  // The bytes the files of `files` to fetch need from the network: the
  // chunks each one lacks, or its whole size.
  int64_t bytesToDownload(const std::vector<FileToSync>& files) const;

  // Fetches `file`; false when the launcher was closed meanwhile (there is
  // nothing to report then). Otherwise the fetch's last failure, when the
  // file could not be fetched.
  bool fetch(const FileToSync& file);

 private:
  enum class MirrorResult { Delivered, Failed, Stopped };
  MirrorResult fetchAsChunks(const FileToSync& file);
  MirrorResult fetchFromMirrors(const FileToSync& file);
  MirrorResult askEachMirror(const FileToSync& file, std::optional<std::chrono::seconds>& busy);
  static void inPackOrder(std::vector<FileToSync>& files,
                          const chunk_release::ChunkRelease& release);
  void askMirrorsOnce(const FileToSync& file);
  void giveUpUnansweringMirrors(const FileToSync& file);
  void fetchFromMirror(const FileToSync& file, const QString& mirror);
  bool fetchFromSource(const FileToSync& file);
  void fetchVerified(const FileToSync& file, bool& refetched);
  void fetchInto(const FileToSync& file);
  void fetchInto(const FileToSync& file, const std::optional<partial_copy::Source>& version,
                 const std::function<void(TStream&, int64_t from)>& fetchFrom);
  void rememberDigest(const FileToSync& file);

  FileSource& source_;
  const GameFolder& folder_;
  FlowProgress& progress_;
  Sleeper& sleeper_;
  SyncObserver& observer_;
  FlowKind kind_;
  std::optional<HashCache>& hashes_;
  std::uint64_t flowId_;
  std::function<bool()> stopped_;
  std::optional<Mirrors> mirrors_;
  bool mirrorsAsked_ = false;   // whether they answer at all
  QStringList givenUpMirrors_;  // for the rest of the flow
  QHash<QString, int> failuresInARow_;
  std::unique_ptr<ChunkRoad> chunks_;
};

}  // namespace quorrel
