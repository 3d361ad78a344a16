#include "content_chunks.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <utility>

namespace quorrel {
namespace {

// The gear table: the first 256 values of SplitMix64 seeded with the bytes of "Quorrel!". Any
// other table cuts elsewhere, so it is fixed with the format.
constexpr std::array<std::uint64_t, 256> makeGearTable() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x51756f7272656c21;
  for (auto& value : table) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    value = z ^ (z >> 31);
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kGear = makeGearTable();

// A place is a cut when these top bits of the rolling hash are all zero: the hash shifts left a
// bit per byte, so its top bits are the ones every byte of the last 64 has reached.
constexpr std::uint64_t topBits(int count) {
  return ~std::uint64_t{0} << (64 - count);
}

void check(const ChunkSizes& sizes) {
  if (sizes.minimum < 64 || sizes.minimum >= sizes.average || sizes.average >= sizes.maximum ||
      !std::has_single_bit(static_cast<std::uint64_t>(sizes.average)))
    throw std::invalid_argument(
        "chunk sizes must grow from a minimum of at least 64 bytes to an average that is a power "
        "of two and on to a maximum");
}

}  // namespace

ContentChunker::ContentChunker(ChunkSizes sizes) : sizes_(sizes) {
  check(sizes_);
  const int averageBits = std::countr_zero(static_cast<std::uint64_t>(sizes_.average));
  maskBeforeAverage_ = topBits(averageBits + 2);
  maskAfterAverage_ = topBits(averageBits - 2);
}

qsizetype ContentChunker::cut(QByteArrayView bytes) const {
  const qsizetype end = std::min(bytes.size(), sizes_.maximum);
  if (end <= sizes_.minimum) return end;
  const qsizetype average = std::min(end, sizes_.average);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::uint64_t hash = 0;
  qsizetype at = sizes_.minimum;
  for (; at < average; ++at) {
    hash = (hash << 1) + kGear[data[at]];
    if ((hash & maskBeforeAverage_) == 0) return at + 1;
  }
  for (; at < end; ++at) {
    hash = (hash << 1) + kGear[data[at]];
    if ((hash & maskAfterAverage_) == 0) return at + 1;
  }
  return end;
}

ChunkStream::ChunkStream(const ContentChunker& chunker, Consumer consumer)
    : chunker_(chunker), consumer_(std::move(consumer)) {}

void ChunkStream::add(QByteArrayView bytes) {
  pending_.append(bytes);
  handOn(chunker_.sizes().maximum);
}

void ChunkStream::finish() {
  handOn(1);
}

// Hands on chunks while at least `keep` bytes wait: a cut needs the maximum ahead of it unless
// the file has ended.
void ChunkStream::handOn(qsizetype keep) {
  while (pending_.size() - start_ >= keep) {
    const QByteArrayView rest = QByteArrayView(pending_).sliced(start_);
    const qsizetype length = chunker_.cut(rest);
    consumer_(rest.first(length));
    start_ += length;
  }
  pending_.remove(0, start_);
  start_ = 0;
}

}  // namespace quorrel
