#include "chunk_road.h"

#include <algorithm>
#include <optional>

#include "chunk_codec.h"
#include "sha256.h"

namespace quorrel {

namespace {

// A range is one request: large enough that a request's round trip is small
// beside its bytes, small enough that several fit in what the fetches hold.
constexpr std::int64_t kMostRangeBytes = 4 * 1024 * 1024;
// Bytes of a pack between two chunks a file lacks that are fetched and
// dropped rather than cost a request of their own.
constexpr std::int64_t kMostGapBytes = 16 * 1024;
constexpr std::int64_t kReadBlock = 1024 * 1024;

// Exactly `count` bytes of `file` at `offset`, or fewer at its end.
QByteArray readExactly(OpenFile& file, std::int64_t offset, std::int64_t count) {
  QByteArray bytes(count, Qt::Uninitialized);
  std::int64_t got = 0;
  while (got < count) {
    const std::int64_t read = file.readAt(offset + got, bytes.data() + got, count - got);
    if (read == 0) break;
    got += read;
  }
  bytes.truncate(got);
  return bytes;
}

}  // namespace

// Where a chunk of a file comes from, decided before anything is fetched.
struct ChunkRoad::Piece {
  enum class From { kCopy, kDisk, kMirror };
  From from = From::kMirror;
  std::int64_t diskOffset = 0;  // in the old file
  std::size_t range = 0;
  std::int64_t inRange = 0;  // where the range holds the chunk
};

struct ChunkRoad::FilePlan {
  chunk_index::Index index;
  std::vector<Piece> pieces;  // one for each chunk of the index
  std::int64_t kept = 0;      // bytes of the partial copy gone on with
  std::size_t firstRange = 0;
  std::size_t endRange = 0;
  std::int64_t toFetch = 0;
  std::int64_t onDisk = 0;
  bool readsOldFile = false;
};

// What one file's assembly took of the ranges.
struct ChunkRoad::Assembly {
  std::int64_t taken = 0;
};

ChunkRoad::ChunkRoad(const GameFolder& folder, MirrorClient& client, QStringList mirrors,
                     const chunk_release::ChunkRelease& release, FlowProgress& progress,
                     SyncObserver& observer, std::function<bool()> stopped)
    : folder_(folder),
      client_(client),
      mirrors_(std::move(mirrors)),
      release_(release),
      chunker_(release.sizes()),
      progress_(progress),
      observer_(observer),
      stopped_(std::move(stopped)),
      turn_(readingTurn(observer_, stopped_)) {}

ChunkRoad::~ChunkRoad() = default;

void ChunkRoad::plan(const std::vector<FileToSync>& files) {
  std::vector<const FileToSync*> chunked;
  for (const FileToSync& file : files)
    if (file.fetch && !file.error && !file.sha256.isEmpty() && file.listedSize > 0 &&
        release_.find(file.relativePath))
      chunked.push_back(&file);
  if (chunked.empty() || mirrors_.isEmpty()) return;
  std::vector<chunk_index::Index> indexes = fetchIndexes(chunked);
  for (std::size_t i = 0; i < chunked.size(); ++i) {
    if (indexes[i].chunks.empty()) continue;
    plans_.insert(chunked[i]->relativePath, planFile(*chunked[i], std::move(indexes[i])));
  }
  fetches_ = std::make_unique<MirrorRanges>(
      client_, mirrors_, ranges_,
      MirrorRanges::Watch{.arrived =
                              [this](std::int64_t bytes) {
                                progress_.arrived(bytes);
                                observer_.progressed(progress_);
                              },
                          .wasted = [this](std::int64_t bytes) { progress_.extend(bytes); },
                          .note = [this](const QString& note) { observer_.log(note); },
                          .waiting = showWait()});
}

// The player sees why the chunks wait, and for how long.
std::function<void(std::chrono::seconds, int, int)> ChunkRoad::showWait() {
  return [this](std::chrono::seconds wait, int answer, int answers) {
    observer_.retryWaits(RetryCause::MirrorsBusy, size_t(answer), size_t(answers), wait);
  };
}

bool ChunkRoad::takes(const FileToSync& file) const {
  return plans_.contains(file.relativePath);
}

// Every index at once, each checked against the digest the signed list
// gives it; a file whose index does not come whole and matching, from any
// mirror, comes whole. An index is named by its digest, so a mirror that
// sends another is sent no more ranges.
std::vector<chunk_index::Index> ChunkRoad::fetchIndexes(
    const std::vector<const FileToSync*>& files) {
  std::vector<ObjectRange> ranges;
  for (const FileToSync* file : files) {
    const chunk_release::ChunkedFile& listed = *release_.find(file->relativePath);
    ranges.push_back(
        {chunk_release::indexPath(listed.indexSha256), 0, listed.indexSize, listed.indexSize});
  }
  std::int64_t fetched = 0;
  MirrorRanges indexes(client_, mirrors_, std::move(ranges),
                       {.arrived = [&fetched](std::int64_t bytes) { fetched += bytes; },
                        .wasted = {},
                        .note = [this](const QString& note) { observer_.log(note); },
                        .waiting = showWait()});
  std::vector<chunk_index::Index> result(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileToSync& file = *files[i];
    const chunk_release::ChunkedFile& listed = *release_.find(file.relativePath);
    try {
      for (;;) {
        const MirrorRanges::Delivery delivery = indexes.take();
        if (Sha256::of(delivery.bytes) != listed.indexSha256) {
          indexes.refuseLast(QStringLiteral("it sent an index that does not match its digest"));
          continue;
        }
        result[i] = chunk_index::parse(delivery.bytes, file.listedSize, release_.sizes());
        break;
      }
    } catch (const FlowStopping&) {
      throw;
    } catch (const std::exception& error) {
      if (stopped_()) throw FlowStopping();
      observer_.log(QStringLiteral("The chunk index of %1 cannot be used: %2; it comes whole")
                        .arg(file.relativePath, QString::fromUtf8(error.what())));
    }
  }
  observer_.log(QStringLiteral("Read the chunk indexes of %1 files: %2 bytes")
                    .arg(files.size())
                    .arg(fetched));
  return result;
}

std::unique_ptr<ChunkRoad::FilePlan> ChunkRoad::planFile(const FileToSync& file,
                                                         chunk_index::Index index) {
  auto plan = std::make_unique<FilePlan>();
  plan->index = std::move(index);
  plan->pieces.resize(plan->index.chunks.size());
  try {
    plan->kept = folder_.keptCopyLength(file.relativePath, file.listedSize, objectVersion(file));
  } catch (const InOutError&) {
    plan->kept = 0;  // the fetch meets the error itself, and says it
  }
  findOnDisk(file, *plan);
  plan->firstRange = ranges_.size();
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < plan->index.chunks.size(); ++i) {
    const chunk_index::Chunk& chunk = plan->index.chunks[i];
    Piece& piece = plan->pieces[i];
    const std::int64_t end = offset + chunk.length;
    if (end <= plan->kept) {
      piece.from = Piece::From::kCopy;
    } else if (piece.from == Piece::From::kDisk) {
      plan->onDisk += chunk.length;
    } else {
      const chunk_index::Pack& pack = plan->index.packs[chunk.pack];
      const QString path = chunk_release::packPath(pack.sha256);
      // A range may run on into the next file's chunks: a pack holds a
      // release's small files side by side, and one request brings many.
      ObjectRange* last = ranges_.empty() ? nullptr : &ranges_.back();
      const std::int64_t lastEnd = last ? last->offset + last->length : 0;
      const bool joins = last && last->path == path && chunk.offset >= lastEnd &&
                         chunk.offset - lastEnd <= kMostGapBytes &&
                         chunk.offset + chunk.storedLength - last->offset <= kMostRangeBytes;
      if (joins) {
        last->length = chunk.offset + chunk.storedLength - last->offset;
        plan->toFetch += chunk.offset + chunk.storedLength - lastEnd;
      } else {
        ranges_.push_back({path, chunk.offset, chunk.storedLength, std::int64_t(pack.size)});
        plan->toFetch += chunk.storedLength;
      }
      piece.range = ranges_.size() - 1;
      piece.inRange = chunk.offset - ranges_.back().offset;
    }
    offset = end;
  }
  plan->endRange = ranges_.size();
  bytesToFetch_ += plan->toFetch;
  return plan;
}

// The chunks of the file's old version, found by cutting it as the release
// was cut: those the new version shares are read from it instead of fetched.
void ChunkRoad::findOnDisk(const FileToSync& file, FilePlan& plan) {
  if (folder_.fileSize(file.relativePath) <= 0) return;
  QHash<QByteArray, std::int64_t> wanted;  // digest, and where the old file holds it
  std::int64_t offset = 0;
  for (const chunk_index::Chunk& chunk : plan.index.chunks) {
    offset += chunk.length;
    if (offset > plan.kept) wanted.insert(chunk.sha256, -1);
  }
  std::int64_t cutAt = 0;
  ChunkStream chunks(chunker_, [&](QByteArrayView chunk) {
    const auto found = wanted.find(Sha256::of(chunk));
    if (found != wanted.end() && *found < 0) *found = cutAt;
    cutAt += chunk.size();
  });
  try {
    const std::unique_ptr<OpenFile> old = folder_.openForReading(file.relativePath);
    QByteArray block(kReadBlock, Qt::Uninitialized);
    for (std::int64_t at = 0;;) {
      const std::int64_t got = old->readAt(at, block.data(), block.size());
      if (got == 0) break;
      chunks.add(QByteArrayView(block.constData(), got));
      at += got;
      turn_();
    }
    chunks.finish();
  } catch (const InOutError& error) {
    observer_.log(QStringLiteral("%1 cannot be read for the chunks it holds: %2")
                      .arg(file.relativePath, QString::fromUtf8(error.what())));
    return;
  }
  for (std::size_t i = 0; i < plan.index.chunks.size(); ++i) {
    const std::int64_t at = wanted.value(plan.index.chunks[i].sha256, -1);
    if (at < 0) continue;
    plan.pieces[i].from = Piece::From::kDisk;
    plan.pieces[i].diskOffset = at;
    plan.readsOldFile = true;
  }
}

ChunkRoad::Result ChunkRoad::fetch(const FileToSync& file) {
  const std::shared_ptr<FilePlan> plan = plans_.value(file.relativePath);
  if (!plan) return Result::kFailed;
  Assembly assembly;
  try {
    folder_.replaceFile(
        file.relativePath, file.listedSize, objectVersion(file),
        [&](TStream& stream, std::int64_t from) {
          if (from != plan->kept)
            throw ChunkError("its partial copy changed since its chunks were planned");
          assemble(file, *plan, stream, from, assembly);
        },
        file.sha256, turn_);
  } catch (const InOutError&) {
    throw;
  } catch (const std::exception& error) {
    if (stopped_()) throw FlowStopping();
    // The last range may hold the next file's first chunks.
    if (plan->endRange > plan->firstRange) fetches_->skipTo(plan->endRange - 1);
    progress_.skip(std::max<std::int64_t>(0, plan->toFetch - assembly.taken));
    observer_.log(QStringLiteral("%1 does not come as chunks: %2; it comes whole")
                      .arg(file.relativePath, QString::fromUtf8(error.what())));
    return Result::kFailed;
  }
  observer_.log(QStringLiteral("%1 came as chunks: %2 bytes fetched from the mirrors, %3 bytes "
                               "found on disk, %4 bytes kept from its partial copy")
                    .arg(file.relativePath)
                    .arg(plan->toFetch)
                    .arg(plan->onDisk)
                    .arg(plan->kept));
  return Result::kDelivered;
}

// Writes the file from its partial copy's end to its last byte, each chunk
// checked against its digest before a byte of it is written.
void ChunkRoad::assemble(const FileToSync& file, const FilePlan& plan, TStream& stream,
                         std::int64_t from, Assembly& assembly) {
  std::unique_ptr<OpenFile> old;
  try {
    if (plan.readsOldFile) old = folder_.openForReading(file.relativePath);
  } catch (const InOutError& error) {
    throw ChunkError(std::string("the old file cannot be read: ") + error.what());
  }
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < plan.index.chunks.size(); ++i) {
    const chunk_index::Chunk& chunk = plan.index.chunks[i];
    const Piece& piece = plan.pieces[i];
    const std::int64_t start = std::exchange(offset, offset + chunk.length);
    if (offset <= from) continue;
    QByteArray bytes;
    if (piece.from == Piece::From::kDisk) {
      bytes = fromDisk(*old, piece, chunk);
    } else {
      bytes = fromMirror(file, piece, chunk, assembly);
    }
    const std::int64_t skip = std::max<std::int64_t>(0, from - start);
    stream.write(bytes.constData() + skip, chunk.length - skip);
    turn_();
  }
}

// A chunk the old file held when it was cut; one changed since (the game
// running, the player's hand) is no such chunk.
QByteArray ChunkRoad::fromDisk(OpenFile& old, const Piece& piece, const chunk_index::Chunk& chunk) {
  QByteArray bytes;
  try {
    bytes = readExactly(old, piece.diskOffset, chunk.length);
  } catch (const InOutError& error) {
    throw ChunkError(std::string("the old file cannot be read: ") + error.what());
  }
  if (bytes.size() != qsizetype(chunk.length) || Sha256::of(bytes) != chunk.sha256)
    throw ChunkError("the old file changed since its chunks were found");
  return bytes;
}

// A chunk from the range that holds it, taken in turn; a chunk whose bytes
// are not what the index says is the mirror's fault: its range comes from
// the next mirror.
QByteArray ChunkRoad::fromMirror(const FileToSync& file, const Piece& piece,
                                 const chunk_index::Chunk& chunk, Assembly& assembly) {
  for (;;) {
    if (heldRange_ != piece.range) {
      // Left out when an earlier file that shared it came whole instead.
      if (fetches_->next() > piece.range) throw ChunkError("its range was left out");
      fetches_->skipTo(piece.range);
      held_ = fetches_->take();
      heldRange_ = piece.range;
      assembly.taken += ranges_[piece.range].length;
    }
    try {
      return chunk_codec::restore(
          QByteArrayView(held_.bytes).sliced(piece.inRange, chunk.storedLength), chunk.compressed,
          chunk.length, chunk.sha256);
    } catch (const ChunkError& error) {
      const QString why = QStringLiteral("a chunk of %1 is wrong: %2")
                              .arg(file.relativePath, QString::fromUtf8(error.what()));
      observer_.log(QStringLiteral("The mirror %1 sent %2").arg(held_.mirror, why));
      fetches_->refuseLast(why);
      progress_.extend(ranges_[piece.range].length);
      assembly.taken -= ranges_[piece.range].length;
      heldRange_.reset();
    }
  }
}

}  // namespace quorrel
