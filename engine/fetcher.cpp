#include "fetcher.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "file_list.h"
#include "io_error.h"

namespace quorrel {

namespace {

using namespace std::chrono_literals;

// A mirror that fails for this many files in a row is down, not busy.
constexpr int kMirrorFailuresInARow = 3;
// How many times a file is asked of mirrors that turn it away for now
// before the patch server serves it: patch day's crowd thins within minutes.
constexpr size_t kBusyRounds = 5;
// Between two fetches, so that a patch server that limits how fast a client
// may ask is not met with a burst.
constexpr std::chrono::milliseconds kPauseBeforeFetch(250);
// How long a wait goes without giving the caller its turn.
constexpr std::chrono::milliseconds kWaitStep(100);

// The stream a source writes a fetched file into: every block written is
// counted as the offset the file reached, and shown.
class CountingStream : public TStream {
 public:
  CountingStream(TStream& into, FlowProgress& progress, SyncObserver& observer)
      : into_(into), progress_(progress), observer_(observer) {}
  void setPosition(int64_t position) override {
    position_ = position;
    into_.setPosition(position);
  }
  int64_t read(void* buffer, int64_t count) override { return into_.read(buffer, count); }
  int64_t write(const void* buffer, int64_t count) override {
    const int64_t written = into_.write(buffer, count);
    position_ += written;
    progress_.reached(position_);
    observer_.progressed(progress_);
    return written;
  }

 private:
  TStream& into_;
  FlowProgress& progress_;
  SyncObserver& observer_;
  int64_t position_ = 0;
};

}  // namespace

Fetcher::Fetcher(FileSource& source, const GameFolder& folder, FlowProgress& progress,
                 Sleeper& sleeper, SyncObserver& observer, FlowKind kind,
                 std::optional<HashCache>& hashes, std::uint64_t flowId,
                 std::function<bool()> stopped, std::optional<Mirrors> mirrors)
    : source_(source),
      folder_(folder),
      progress_(progress),
      sleeper_(sleeper),
      observer_(observer),
      kind_(kind),
      hashes_(hashes),
      flowId_(flowId),
      stopped_(std::move(stopped)),
      mirrors_(std::move(mirrors)) {}

void Fetcher::planChunks(std::vector<FileToSync>& files,
                         const chunk_release::ChunkRelease& release) {
  if (!mirrors_) return;
  inPackOrder(files, release);
  const auto first = std::find_if(files.begin(), files.end(), [](const FileToSync& file) {
    return file.fetch && !file.sha256.isEmpty();
  });
  if (first == files.end()) return;
  askMirrorsOnce(*first);
  QStringList answering;
  for (const QString& mirror : mirrors_->urls)
    if (!givenUpMirrors_.contains(mirror)) answering.append(mirror);
  chunks_ = std::make_unique<ChunkRoad>(folder_, mirrors_->client, answering, release, progress_,
                                        observer_, stopped_);
  chunks_->plan(files);
}

// A release's packs hold its files in the order of their paths: in that
// order neighbouring small files are one range of a pack, not a request each.
// Files no pack holds keep their places.
void Fetcher::inPackOrder(std::vector<FileToSync>& files,
                          const chunk_release::ChunkRelease& release) {
  std::vector<size_t> places;
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i].fetch && !files[i].error && release.find(files[i].relativePath))
      places.push_back(i);
  std::vector<FileToSync> chunked;
  for (const size_t place : places) chunked.push_back(std::move(files[place]));
  std::stable_sort(chunked.begin(), chunked.end(), [](const FileToSync& a, const FileToSync& b) {
    return a.relativePath.toUtf8() < b.relativePath.toUtf8();
  });
  for (size_t i = 0; i < places.size(); ++i) files[places[i]] = std::move(chunked[i]);
}

int64_t Fetcher::bytesToDownload(const std::vector<FileToSync>& files) const {
  int64_t total = 0;
  for (const FileToSync& file : files)
    if (file.fetch && !(chunks_ && chunks_->takes(file)))
      total = file_list::addSizes(total, file.listedSize);
  return chunks_ ? file_list::addSizes(total, chunks_->bytesToFetch()) : total;
}

// The mirrors' chunks first, then their whole objects, then the patch server.
bool Fetcher::fetch(const FileToSync& file) {
  progress_.startFile();
  MirrorResult result = fetchAsChunks(file);
  if (result == MirrorResult::Failed) result = fetchFromMirrors(file);
  switch (result) {
    case MirrorResult::Delivered:
      rememberDigest(file);
      return true;
    case MirrorResult::Stopped:
      return false;
    case MirrorResult::Failed:
      // Only the patch server is spared a burst: a mirror is made for it.
      sleeper_.sleep(kPauseBeforeFetch);
      return fetchFromSource(file);
  }
  return false;
}

// A file the chunk road cannot bring joins the bytes to fetch whole.
Fetcher::MirrorResult Fetcher::fetchAsChunks(const FileToSync& file) {
  if (!chunks_ || !chunks_->takes(file)) return MirrorResult::Failed;
  observer_.fileStarted(kind_, file);
  try {
    if (chunks_->fetch(file) == ChunkRoad::Result::kDelivered) return MirrorResult::Delivered;
  } catch (const FlowStopping&) {
    return MirrorResult::Stopped;
  }
  progress_.extend(file.listedSize);
  return MirrorResult::Failed;
}

// The mirrors, until one delivers the file's object whole and matching the
// manifest. When only busy mirrors failed, they are asked again after the
// wait they asked for, spread out, a few times: a crowd is waited out, not
// sent on to the patch server.
Fetcher::MirrorResult Fetcher::fetchFromMirrors(const FileToSync& file) {
  if (!mirrors_ || file.sha256.isEmpty()) return MirrorResult::Failed;
  askMirrorsOnce(file);
  for (size_t round = 1;; ++round) {
    std::optional<std::chrono::seconds> busy;
    const MirrorResult result = askEachMirror(file, busy);
    if (result != MirrorResult::Failed) return result;
    if (!busy || round == kBusyRounds) break;
    if (!waitBeforeTry(observer_, sleeper_, stopped_, RetryCause::MirrorsBusy, round + 1,
                       kBusyRounds, spreadOut(*busy)))
      return MirrorResult::Stopped;
  }
  if (!mirrors_->urls.isEmpty())
    observer_.log(QStringLiteral("%1 comes from the patch server").arg(file.relativePath));
  return MirrorResult::Failed;
}

// Each mirror in turn, until one delivers the file. A mirror that fails is
// logged and left for this file: a missing or wrong object may be a mirror's
// upload half done. It is left for the rest of the flow when it cannot be
// trusted at all, cannot be reached, or has failed for several files in a
// row, so a mirror that is down costs a few waits, not one per file; a busy
// one is none of these, and `busy` keeps the shortest wait one asked for.
// The next one goes on from what the failed one left, when that was of the
// object. Only an error of the disk ends the flow here: every mirror would
// meet it.
Fetcher::MirrorResult Fetcher::askEachMirror(const FileToSync& file,
                                             std::optional<std::chrono::seconds>& busy) {
  for (const QString& mirror : mirrors_->urls) {
    if (givenUpMirrors_.contains(mirror)) continue;
    try {
      fetchFromMirror(file, mirror);
      return MirrorResult::Delivered;
    } catch (const InOutError&) {
      if (stopped_()) return MirrorResult::Stopped;
      throw;
    } catch (const MirrorBusy& error) {
      if (stopped_()) return MirrorResult::Stopped;
      busy = std::min(busy.value_or(error.wait()), error.wait());
      observer_.log(QStringLiteral("The mirror %1 is busy for %2: %3; it asks to be left for %4 s")
                        .arg(mirror, file.relativePath, QString::fromUtf8(error.what()))
                        .arg(error.wait().count()));
    } catch (const std::exception& error) {
      if (stopped_()) return MirrorResult::Stopped;
      const bool giveUp = dynamic_cast<const MirrorUntrusted*>(&error) != nullptr ||
                          dynamic_cast<const MirrorUnreachable*>(&error) != nullptr ||
                          ++failuresInARow_[mirror] == kMirrorFailuresInARow;
      if (giveUp) givenUpMirrors_.append(mirror);
      observer_.log(QStringLiteral("The mirror %1 failed for %2: %3%4")
                        .arg(mirror, file.relativePath, QString::fromUtf8(error.what()),
                             giveUp ? QStringLiteral("; it is not tried again") : QString()));
    }
  }
  return MirrorResult::Failed;
}

void Fetcher::askMirrorsOnce(const FileToSync& file) {
  if (std::exchange(mirrorsAsked_, true)) return;
  giveUpUnansweringMirrors(file);
}

// The mirrors are asked at once whether they answer at all before the first
// object: one that does not is left for the flow after one short wait,
// however many there are.
void Fetcher::giveUpUnansweringMirrors(const FileToSync& file) {
  QStringList objectUrls;
  for (const QString& mirror : mirrors_->urls)
    objectUrls.append(manifest::objectUrl(mirror, file.sha256));
  const QStringList reasons = mirrors_->client.whyNotAnswering(objectUrls);
  for (qsizetype i = 0; i < reasons.size(); ++i) {
    if (reasons[i].isEmpty()) continue;
    givenUpMirrors_.append(mirrors_->urls[i]);
    observer_.log(QStringLiteral("The mirror %1 does not answer: %2; it is not tried again")
                      .arg(mirrors_->urls[i], reasons[i]));
  }
}

// One mirror's try at the file. The bytes a partial copy kept are no
// mirror's word: when the whole does not match after this mirror went on
// from them, they are what was wrong as likely as this mirror's, so it is
// asked once more for the whole object before it is blamed.
void Fetcher::fetchFromMirror(const FileToSync& file, const QString& mirror) {
  for (bool fromStart = false;; fromStart = true) {
    observer_.fileStarted(kind_, file);
    int64_t startedAt = 0;
    try {
      fetchInto(file, objectVersion(file), [&](TStream& stream, int64_t from) {
        startedAt = from;
        mirrors_->client.fetch(manifest::objectUrl(mirror, file.sha256), from, file.listedSize,
                               stream);
      });
    } catch (const ContentMismatch& mismatch) {
      if (fromStart || startedAt == 0) throw;
      observer_.log(QString::fromUtf8(mismatch.what()) +
                    QStringLiteral(" after the mirror %1 went on from a partial copy; it is asked "
                                   "for the whole file")
                        .arg(mirror));
      progress_.refetch(file.listedSize);
      continue;
    }
    failuresInARow_.remove(mirror);
    if (startedAt == file.listedSize)
      observer_.log(QStringLiteral("%1 was whole in its partial copy").arg(file.relativePath));
    else
      observer_.log(QStringLiteral("%1 came from the mirror %2").arg(file.relativePath, mirror));
    return;
  }
}

// When the connection is lost, a new one goes on with the file where its
// partial copy ends, after a wait, a few times; then the flow ends with the
// fetch's last failure. A file that does not match the manifest is no lost
// connection: it is fetched again on the same one.
bool Fetcher::fetchFromSource(const FileToSync& file) {
  bool refetched = false;   // after a mismatch with the manifest
  std::exception_ptr lost;  // the fetch's latest failure
  for (size_t retry = 0;; ++retry) {
    observer_.fileStarted(kind_, file);
    bool connected = retry == 0;
    try {
      if (!connected) {
        source_.reconnect();
        connected = true;
      }
      fetchVerified(file, refetched);
      return true;
    } catch (const std::exception& error) {
      if (stopped_()) return false;
      logFailure(observer_, error);
      if (!source_.lostConnection(error)) throw;
      if (connected) lost = std::current_exception();
      if (retry + 1 == kTries) std::rethrow_exception(lost);
    }
    if (!waitBeforeTry(observer_, sleeper_, stopped_, RetryCause::LostConnection, retry + 2, kTries,
                       kRetryWaits[retry]))
      return false;
  }
}

bool waitBeforeTry(SyncObserver& observer, Sleeper& sleeper, const std::function<bool()>& stopped,
                   RetryCause cause, size_t attempt, size_t tries, std::chrono::seconds wait) {
  observer.retryWaits(cause, attempt, tries, wait);
  for (std::chrono::milliseconds left = wait; left > 0ms; left -= kWaitStep) {
    observer.yield();
    if (stopped()) return false;
    sleeper.sleep(std::min(left, kWaitStep));
  }
  observer.yield();
  return !stopped();
}

// A copy that does not match the manifest was spoilt on the way, on the disk
// or by the server: it is fetched once more from its first byte, and a second
// mismatch ends the flow. `refetched` is the file's across the new
// connections of fetch(), so a connection lost during that fetch does not
// earn the file a third.
void Fetcher::fetchVerified(const FileToSync& file, bool& refetched) {
  try {
    fetchInto(file);
  } catch (const ContentMismatch& mismatch) {
    if (refetched) throw;
    refetched = true;
    observer_.log(QString::fromUtf8(mismatch.what()) + QStringLiteral("; fetching it once more"));
    progress_.refetch(file.listedSize);
    fetchInto(file);
  }
  rememberDigest(file);
}

// The one place where a file's bytes pass from the source to its partial
// copy: the fetch goes on from the copy when it is of the source's file as it
// is now, and the bytes already there count as done. With the manifest's
// digest, the whole file is checked, the bytes the copy kept too. Without
// one, nothing proves that kept bytes are of the file as it is now (another
// file of the same size and time may have taken its place since): only this
// flow's own copy is gone on with, after a lost connection.
void Fetcher::fetchInto(const FileToSync& file) {
  std::optional<partial_copy::Source> version = source_.version(file.remotePath);
  if (version && file.sha256.isEmpty()) version->flow = flowId_;
  fetchInto(file, version,
            [&](TStream& stream, int64_t from) { source_.fetch(file.remotePath, stream, from); });
}

void Fetcher::fetchInto(const FileToSync& file, const std::optional<partial_copy::Source>& version,
                        const std::function<void(TStream&, int64_t from)>& fetchFrom) {
  folder_.replaceFile(
      file.relativePath, file.listedSize, version,
      [&](TStream& stream, int64_t from) {
        progress_.keptUpTo(from);
        if (from > 0)
          observer_.log(QStringLiteral("Going on with %1 at byte %2 of %3")
                            .arg(file.relativePath)
                            .arg(from)
                            .arg(file.listedSize));
        observer_.yield();
        CountingStream counting(stream, progress_, observer_);
        fetchFrom(counting, from);
      },
      file.sha256, readingTurn(observer_, stopped_));
}

// A file just checked against the manifest needs no reading at the next run.
void Fetcher::rememberDigest(const FileToSync& file) {
  if (!hashes_ || file.sha256.isEmpty()) return;
  if (const std::optional<FileStamp> stamp = folder_.stampOf(file.relativePath))
    hashes_->record(file.relativePath, *stamp, file.sha256);
}

}  // namespace quorrel
