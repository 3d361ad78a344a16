#include "chunk_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QFile>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include "chunk_codec.h"
#include "chunk_index.h"
#include "content_chunks.h"
#include "exception.h"
#include "published_files.h"
#include "sha256.h"

namespace quorrel::make_manifest {
namespace {

using posix::Descriptor;

// A pack is closed before a chunk would take it past 16 MiB. A game of gigabytes then comes to
// thousands of objects, which a CDN or a bucket keeps and an upload copies well, where a chunk
// each would make millions. And since a range request never spans more than one object, chunks
// that a launcher fetches together must share a pack; larger packs would add little to that and
// make a larger unit of each upload and each fill of a CDN's cache.
constexpr std::uint64_t kPackTarget = 16 * 1024 * 1024;

using Digest = std::array<char, 32>;

Digest digestOf(QByteArrayView sha256) {
  Digest digest;
  std::memcpy(digest.data(), sha256.data(), digest.size());
  return digest;
}

// A SHA-256 is spread evenly already: its first bytes serve as the hash.
struct DigestHash {
  size_t operator()(const Digest& digest) const {
    size_t hash;
    std::memcpy(&hash, digest.data(), sizeof hash);
    return hash;
  }
};

// Where a chunk's stored bytes lie: which of the store's packs, where in it, and how.
struct StoredChunk {
  std::uint32_t pack = 0;
  std::uint32_t offset = 0;
  std::uint32_t storedLength = 0;
  bool compressed = false;
};

struct FileChunk {
  Digest sha256;
  std::uint32_t length = 0;
  StoredChunk stored;
};

// A file cut into chunks, in its order.
struct CutFile {
  QByteArray sha256;
  std::int64_t size = 0;
  std::vector<FileChunk> chunks;
};

// Whether stored bytes of `length` can be a chunk of `length` bytes: its own bytes, or a zstd
// frame only where that is shorter. An index of an earlier release that says otherwise is not
// followed, so that no index this run writes is one a launcher refuses.
bool canHold(const StoredChunk& stored, std::uint32_t length) {
  return stored.compressed ? stored.storedLength < length : stored.storedLength == length;
}

struct IndexName {
  QByteArray sha256;
  std::int64_t size = 0;
};

bool isLowerHexName(const QByteArray& name, qsizetype digits) {
  return name.size() == digits && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void skipped(const QByteArray& path, const QString& why) {
  std::fprintf(stderr, "make-manifest: %s: %s; skipped\n", path.constData(), qPrintable(why));
}

// Why the open that just failed did: the system's reason, but for a link, which is never followed.
QString whyNotOpened() {
  if (errno == ELOOP) return QStringLiteral("a link, which is not followed");
  return QString::fromLocal8Bit(std::strerror(errno));
}

class ChunkStore {
 public:
  explicit ChunkStore(OutFolders& out) : out_(out) {}

  // Every chunk that the indexes below OUT place in a pack that is there, as they place it.
  void readEarlierIndexes();
  void put(const manifest::Entry& entry, int tree, const QByteArray& source,
           const QByteArray& shownSource);
  // Closes the last pack, and writes the indexes that wait for it.
  void finish();
  const IndexName& indexNameOf(const QByteArray& fileSha256) const {
    return indexes_.at(fileSha256);
  }
  void report() const;

 private:
  void readIndexFolder(int indexes, const QByteArray& name, const QByteArray& path);
  void readEarlierIndex(int folder, const QByteArray& name, const QByteArray& path);
  void takePlacesFrom(const chunk_index::Index& index);
  std::optional<std::uint32_t> earlierPack(const chunk_index::Pack& pack);

  FileChunk take(QByteArrayView chunk);
  StoredChunk append(const chunk_codec::Stored& stored);
  void closePack();
  void writeIndex(const CutFile& file);
  chunk_index::Index indexOf(const CutFile& file) const;

  OutFolders& out_;
  const ContentChunker chunker_{kReleaseChunkSizes};
  // Every pack a known chunk lies in; the open one has its digest once it is closed.
  std::vector<chunk_index::Pack> packs_;
  std::map<QByteArray, std::optional<std::uint32_t>> earlierPacks_;  // null: not there intact
  std::unordered_map<Digest, StoredChunk, DigestHash> chunks_;
  std::set<QByteArray> intactIndexes_;
  std::set<QByteArray> cutFiles_;
  std::map<QByteArray, IndexName> indexes_;  // by the digest of the file
  std::unique_ptr<PublicFile> pack_;
  std::optional<std::uint32_t> openPack_;
  Sha256 packHash_;
  std::vector<CutFile> waiting_;  // files with chunks in the open pack, whose name is not known
  int packsWritten_ = 0;
  std::int64_t newChunks_ = 0;
  std::int64_t storedBytes_ = 0;
  std::int64_t chunksThere_ = 0;
  int indexesWritten_ = 0;
  int indexesThere_ = 0;
};

void ChunkStore::readEarlierIndexes() {
  const QByteArray name = topFolder(chunk_release::indexPath(QByteArray(32, '\0')));
  const QByteArray path = out_.path() + '/' + name;
  const Descriptor indexes(
      ::openat(out_.root(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (indexes.get() < 0 && errno == ENOENT) return;
  if (indexes.get() < 0) return skipped(path, whyNotOpened());
  for (const QByteArray& folder : namesIn(indexes.get(), path))
    readIndexFolder(indexes.get(), folder, path + '/' + folder);
}

void ChunkStore::readIndexFolder(int indexes, const QByteArray& name, const QByteArray& path) {
  const Descriptor folder(
      ::openat(indexes, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!isLowerHexName(name, 2) || folder.get() < 0)
    return skipped(path, QStringLiteral("not a folder of indexes"));
  for (const QByteArray& index : namesIn(folder.get(), path)) {
    if (isLowerHexName(index, 64) && index.startsWith(name))
      readEarlierIndex(folder.get(), index, path + '/' + index);
    else
      skipped(path + '/' + index, QStringLiteral("not named as an index is"));
  }
}

void ChunkStore::readEarlierIndex(int folder, const QByteArray& name, const QByteArray& path) {
  const Descriptor file(
      ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat facts {};
  if (file.get() < 0 || ::fstat(file.get(), &facts) != 0) return skipped(path, whyNotOpened());
  if (!S_ISREG(facts.st_mode)) return skipped(path, QStringLiteral("not a plain file"));
  if (facts.st_size > chunk_release::kMaxIndexBytes)
    return skipped(path, QStringLiteral("larger than an index can be"));
  QByteArray bytes;
  bytes.reserve(facts.st_size);
  try {
    if (readUpTo(file.get(), facts.st_size, path, [&](QByteArrayView block) { bytes += block; }) !=
        facts.st_size)
      return skipped(path, QStringLiteral("it changed while it was read"));
  } catch (const Exception& error) {
    return skipped(path, QString::fromUtf8(error.what()));
  }
  const QByteArray sha256 = QByteArray::fromHex(name);
  if (Sha256::of(bytes) != sha256)
    return skipped(path, QStringLiteral("its bytes are not those its name promises"));
  try {
    takePlacesFrom(chunk_index::parse(bytes, kReleaseChunkSizes));
  } catch (const ChunkIndexError& error) {
    return skipped(path, QString::fromUtf8(error.what()));
  }
  intactIndexes_.insert(sha256);
}

void ChunkStore::takePlacesFrom(const chunk_index::Index& index) {
  std::vector<std::optional<std::uint32_t>> packs;
  for (const chunk_index::Pack& pack : index.packs) packs.push_back(earlierPack(pack));
  for (const chunk_index::Chunk& chunk : index.chunks)
    if (const auto pack = packs[chunk.pack])
      chunks_.try_emplace(digestOf(chunk.sha256),
                          StoredChunk{*pack, chunk.offset, chunk.storedLength, chunk.compressed});
}

// The pack's place in the store's list when it is there as a plain file of the size the index
// gives. Its bytes are not read: that would cost a read of every pack of every release.
std::optional<std::uint32_t> ChunkStore::earlierPack(const chunk_index::Pack& pack) {
  const auto [known, added] = earlierPacks_.try_emplace(pack.sha256);
  if (!added) return known->second;
  const QByteArray relative = QFile::encodeName(chunk_release::packPath(pack.sha256));
  const QByteArray path = out_.path() + '/' + relative;
  if (pack.size <= std::uint64_t(std::numeric_limits<qint64>::max()) &&
      checkStored(out_.root(), relative, path, qint64(pack.size), {}) == Found::kIntact) {
    known->second = std::uint32_t(packs_.size());
    packs_.push_back(pack);
  } else {
    std::fprintf(stderr,
                 "make-manifest: %s: missing, or not the size an index gives; its chunks are "
                 "stored again where needed\n",
                 path.constData());
  }
  return known->second;
}

void ChunkStore::put(const manifest::Entry& entry, int tree, const QByteArray& source,
                     const QByteArray& shownSource) {
  // Another file of the same bytes has its chunks stored and its index made already.
  if (entry.size == 0 || !cutFiles_.insert(entry.sha256).second) return;
  const Descriptor in = openBelow(tree, source, O_RDONLY);
  if (in.get() < 0) failed("Cannot read " + shownSource);
  CutFile file{entry.sha256, entry.size, {}};
  ChunkStream stream(chunker_, [&](QByteArrayView chunk) { file.chunks.push_back(take(chunk)); });
  Sha256 hash;
  const qint64 read = readUpTo(in.get(), entry.size, shownSource, [&](QByteArrayView bytes) {
    hash.addData(bytes);
    stream.add(bytes);
  });
  stream.finish();
  // The chunks of a file changed since it was read into the manifest must not be published
  // under the old file's name.
  if (read != entry.size || hash.result() != entry.sha256)
    throw Exception(shownSource.toStdString() + " changed while the manifest was made");
  const bool waits =
      openPack_ && std::any_of(file.chunks.begin(), file.chunks.end(), [&](const FileChunk& chunk) {
        return chunk.stored.pack == *openPack_;
      });
  if (waits)
    waiting_.push_back(std::move(file));
  else
    writeIndex(file);
}

FileChunk ChunkStore::take(QByteArrayView chunk) {
  const Digest sha256 = digestOf(Sha256::of(chunk));
  const auto length = std::uint32_t(chunk.size());
  if (const auto stored = chunks_.find(sha256);
      stored != chunks_.end() && canHold(stored->second, length)) {
    ++chunksThere_;
    return {sha256, length, stored->second};
  }
  const StoredChunk stored = append(chunk_codec::store(chunk));
  chunks_.insert_or_assign(sha256, stored);
  ++newChunks_;
  storedBytes_ += stored.storedLength;
  return {sha256, length, stored};
}

StoredChunk ChunkStore::append(const chunk_codec::Stored& stored) {
  const auto size = std::uint64_t(stored.bytes.size());
  if (openPack_ && packs_[*openPack_].size + size > kPackTarget) closePack();
  if (!openPack_) {
    pack_ = PublicFile::nameless(out_.root(), out_.path(), "pack");
    openPack_ = std::uint32_t(packs_.size());
    packs_.push_back({});
  }
  chunk_index::Pack& pack = packs_[*openPack_];
  const StoredChunk place{*openPack_, std::uint32_t(pack.size), std::uint32_t(size),
                          stored.compressed};
  pack_->write(stored.bytes);
  packHash_.addData(stored.bytes);
  pack.size += size;
  return place;
}

void ChunkStore::closePack() {
  chunk_index::Pack& pack = packs_[*openPack_];
  pack.sha256 = packHash_.result();
  const OutPlace place = out_.placeOf(chunk_release::packPath(pack.sha256));
  pack_->commitAs(place.folder, place.name, place.path);
  pack_.reset();
  openPack_.reset();
  ++packsWritten_;
  for (const CutFile& file : waiting_) writeIndex(file);
  waiting_.clear();
}

void ChunkStore::finish() {
  if (openPack_) closePack();
}

chunk_index::Index ChunkStore::indexOf(const CutFile& file) const {
  chunk_index::Index index;
  std::map<std::uint32_t, std::uint32_t> placeInIndex;  // of each pack of the store's list
  for (const FileChunk& chunk : file.chunks) {
    const auto [listed, added] =
        placeInIndex.try_emplace(chunk.stored.pack, std::uint32_t(index.packs.size()));
    if (added) index.packs.push_back(packs_[chunk.stored.pack]);
    index.chunks.push_back({QByteArray(chunk.sha256.data(), chunk.sha256.size()), chunk.length,
                            listed->second, chunk.stored.offset, chunk.stored.storedLength,
                            chunk.stored.compressed});
  }
  return index;
}

void ChunkStore::writeIndex(const CutFile& file) {
  const QByteArray bytes = chunk_index::format(indexOf(file));
  chunk_index::parse(bytes, file.size, kReleaseChunkSizes);  // what launchers refuse is not written
  const QByteArray sha256 = Sha256::of(bytes);
  indexes_[file.sha256] = {sha256, bytes.size()};
  // One read intact at the start is there still; a damaged one is replaced whole.
  if (!intactIndexes_.insert(sha256).second) {
    ++indexesThere_;
    return;
  }
  const OutPlace place = out_.placeOf(chunk_release::indexPath(sha256));
  writePublic(place.folder, place.name, place.path, bytes);
  ++indexesWritten_;
}

void ChunkStore::report() const {
  std::printf(
      "%s/%s: %d packs written, %lld chunks new (%lld bytes stored), %lld chunks there "
      "already\n",
      out_.path().constData(), topFolder(chunk_release::packPath(QByteArray(32, '\0'))).constData(),
      packsWritten_, static_cast<long long>(newChunks_), static_cast<long long>(storedBytes_),
      static_cast<long long>(chunksThere_));
  std::printf("%s/%s: %d written, %d there already\n", out_.path().constData(),
              topFolder(chunk_release::indexPath(QByteArray(32, '\0'))).constData(),
              indexesWritten_, indexesThere_);
}

}  // namespace

std::vector<chunk_release::ChunkedFile> writeChunks(const std::vector<manifest::Entry>& entries,
                                                    const std::map<QString, QByteArray>& sources,
                                                    int tree, const QByteArray& shownRoot,
                                                    OutFolders& out) {
  ChunkStore store(out);
  store.readEarlierIndexes();
  for (const manifest::Entry& entry : entries) {
    const QByteArray& source = sources.at(entry.path);
    store.put(entry, tree, source, joined(shownRoot, source));
  }
  store.finish();
  store.report();
  std::vector<chunk_release::ChunkedFile> chunked;
  for (const manifest::Entry& entry : entries) {
    if (entry.size == 0) continue;
    const IndexName& index = store.indexNameOf(entry.sha256);
    chunked.push_back({entry.path, index.sha256, index.size});
  }
  return chunked;
}

}  // namespace quorrel::make_manifest
