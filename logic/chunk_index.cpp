/*
 * Writes and reads the binary chunk index. format() lays out the header, the two counts, the pack
 * records and the chunk records, little-endian. parse() reads them back through a Reader that
 * refuses any read past the end. It checks the counts against the bytes and the file's size before
 * reserving memory, then checks each chunk against the packs already read and the cut sizes, and
 * finally that the lengths add up to the file. The overload without a size first sums the lengths
 * with describedSize().
 */
#include "chunk_index.h"

#include <QString>
#include <QtEndian>

namespace quorrel::chunk_index {
namespace {

constexpr QByteArrayView kHeader = "quorrel-chunks 1\n";
constexpr qsizetype kDigestBytes = 32;
// A pack record is the digest and a u64 size, 40 bytes; a chunk record is the digest and four u32
// fields, 48 bytes.
constexpr qsizetype kPackBytes = kDigestBytes + 8;
constexpr qsizetype kChunkBytes = kDigestBytes + 4 * 4;
// The top bit of the stored-length field flags a zstd frame, so a stored length itself must stay
// below it.
constexpr std::uint32_t kCompressedBit = 0x80000000;

[[noreturn]] void refuse(const QString& reason) {
  throw ChunkIndexError(QStringLiteral("The chunk index %1").arg(reason).toStdString());
}

// Reads the index front to back; every read is checked against the bytes that are left.
class Reader {
 public:
  explicit Reader(QByteArrayView bytes) : bytes_(bytes) {}

  QByteArrayView take(qsizetype count) {
    // The bytes left are compared with `count` before slicing, so no read goes past the end.
    if (bytes_.size() - at_ < count) refuse(QStringLiteral("ends early"));
    const QByteArrayView taken = bytes_.sliced(at_, count);
    at_ += count;
    return taken;
  }
  template <typename Number>
  Number number() {
    return qFromLittleEndian<Number>(take(sizeof(Number)).data());
  }
  qsizetype left() const { return bytes_.size() - at_; }

 private:
  QByteArrayView bytes_;
  qsizetype at_ = 0;
};

template <typename Number>
void append(QByteArray& bytes, Number value) {
  char little[sizeof(Number)];
  qToLittleEndian(value, little);
  bytes.append(little, sizeof little);
}

void checkChunk(const Chunk& chunk, qsizetype number, bool last, const std::vector<Pack>& packs,
                const ChunkSizes& sizes) {
  const auto fault = [&](const QString& what) {
    // Chunks are numbered from 1 in messages, so the first record is chunk 1.
    refuse(QStringLiteral("names chunk %1 %2").arg(number + 1).arg(what));
  };
  // Zero is refused even for the last chunk; only the last may fall short of the minimum, since a
  // file can end inside a chunk.
  if (chunk.length > sizes.maximum || chunk.length == 0 || (!last && chunk.length < sizes.minimum))
    fault(QStringLiteral("with a length the cuts never make (%1 bytes)").arg(chunk.length));
  if (chunk.pack >= packs.size()) fault(QStringLiteral("in a pack it does not list"));
  // Summed in 64 bits: offset 0xFFFFFFF0 plus a stored length of 0x20 would wrap to 0x10 in 32
  // bits and pass.
  if (std::uint64_t(chunk.offset) + chunk.storedLength > packs[chunk.pack].size)
    fault(QStringLiteral("beyond the end of its pack"));
  // Matches store(): a frame is kept only when strictly shorter than its chunk and never empty,
  // while bytes kept as they are equal the chunk.
  if (chunk.compressed ? chunk.storedLength >= chunk.length || chunk.storedLength == 0
                       : chunk.storedLength != chunk.length)
    fault(QStringLiteral("with stored bytes that cannot hold it"));
}

struct Counts {
  std::uint32_t packs;
  std::uint32_t chunks;
};

Counts readCounts(Reader& reader) {
  // At most the header's length is taken, so a shorter input is refused as the wrong header rather
  // than as ending early.
  if (reader.take(std::min(kHeader.size(), reader.left())) != kHeader)
    refuse(QStringLiteral("does not begin with \"quorrel-chunks 1\""));
  const auto packs = reader.number<std::uint32_t>();
  return {packs, reader.number<std::uint32_t>()};
}

// What the lengths of as many chunks as the bytes hold add up to: parse() then refuses counts
// the bytes or that size cannot hold, as it does with the file's size.
std::int64_t describedSize(QByteArrayView bytes) {
  Reader reader(bytes);
  const auto [packCount, chunkCount] = readCounts(reader);
  const std::int64_t firstChunk =
      bytes.size() - reader.left() + std::int64_t(packCount) * kPackBytes;
  std::int64_t total = 0;
  // Only whole records that the bytes hold are summed, so a count larger than the bytes never
  // reads past them; parse() then refuses that count.
  for (std::int64_t at = firstChunk, i = 0; i < chunkCount && at + kChunkBytes <= bytes.size();
       at += kChunkBytes, ++i)
    total += qFromLittleEndian<std::uint32_t>(bytes.data() + at + kDigestBytes);
  return total;
}

}  // namespace

QByteArray format(const Index& index) {
  QByteArray bytes = kHeader.toByteArray();
  append(bytes, std::uint32_t(index.packs.size()));
  append(bytes, std::uint32_t(index.chunks.size()));
  for (const Pack& pack : index.packs) {
    // Each digest is checked so every record has its fixed size and parse() can read at fixed
    // offsets.
    if (pack.sha256.size() != kDigestBytes) refuse(QStringLiteral("names a pack without a digest"));
    bytes += pack.sha256;
    append(bytes, pack.size);
  }
  for (const Chunk& chunk : index.chunks) {
    if (chunk.sha256.size() != kDigestBytes || chunk.storedLength >= kCompressedBit)
      refuse(QStringLiteral("names a chunk it cannot hold"));
    bytes += chunk.sha256;
    append(bytes, chunk.length);
    append(bytes, chunk.pack);
    append(bytes, chunk.offset);
    // Stored length and flag share one u32, which parse() splits again with kCompressedBit.
    append(bytes, chunk.storedLength | (chunk.compressed ? kCompressedBit : 0));
  }
  return bytes;
}

Index parse(QByteArrayView bytes, std::int64_t fileSize, const ChunkSizes& sizes) {
  Reader reader(bytes);
  const auto [packCount, chunkCount] = readCounts(reader);
  // Counts are checked before anything is reserved for them: the bytes must hold them, and the
  // file cannot have more chunks than its minimum length allows.
  const std::int64_t mostChunks = fileSize / sizes.minimum + 1;
  // Example: a 10,000-byte file with a 1,024-byte minimum can have at most 10,000 / 1,024 + 1 = 10
  // chunks; more packs than chunks is refused as well.
  if (chunkCount > mostChunks || packCount > chunkCount)
    refuse(QStringLiteral("names more chunks or packs than the file can have"));
  // Example: 2 packs and 3 chunks must leave exactly 2 × 40 + 3 × 48 = 224 bytes after the counts;
  // with that equal, every take() below succeeds.
  if (reader.left() != qsizetype(packCount) * kPackBytes + qsizetype(chunkCount) * kChunkBytes)
    refuse(QStringLiteral("is not as long as its counts say"));

  Index index;
  index.packs.reserve(packCount);
  for (std::uint32_t i = 0; i < packCount; ++i) {
    Pack pack;
    pack.sha256 = reader.take(kDigestBytes).toByteArray();
    pack.size = reader.number<std::uint64_t>();
    index.packs.push_back(std::move(pack));
  }
  index.chunks.reserve(chunkCount);
  std::int64_t total = 0;
  for (std::uint32_t i = 0; i < chunkCount; ++i) {
    Chunk chunk;
    chunk.sha256 = reader.take(kDigestBytes).toByteArray();
    chunk.length = reader.number<std::uint32_t>();
    chunk.pack = reader.number<std::uint32_t>();
    chunk.offset = reader.number<std::uint32_t>();
    const auto stored = reader.number<std::uint32_t>();
    chunk.storedLength = stored & ~kCompressedBit;
    chunk.compressed = (stored & kCompressedBit) != 0;
    // All packs are read before any chunk, so the chunk's pack number is checked against the full
    // list.
    checkChunk(chunk, i, i + 1 == chunkCount, index.packs, sizes);
    total += chunk.length;
    index.chunks.push_back(std::move(chunk));
  }
  // The total is 64-bit, so adding many u32 lengths cannot wrap before this comparison.
  if (total != fileSize)
    refuse(QStringLiteral("describes %1 bytes, not the file's %2").arg(total).arg(fileSize));
  return index;
}

Index parse(QByteArrayView bytes, const ChunkSizes& sizes) {
  // The size comes from the lengths themselves, so once the record count matches the bytes the
  // total check cannot fail; every other check still applies.
  return parse(bytes, describedSize(bytes), sizes);
}

}  // namespace quorrel::chunk_index
