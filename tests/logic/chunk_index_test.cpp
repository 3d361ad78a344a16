// The chunk index: what it holds comes back as it was written, and an index that does not
// describe its file is refused with the reason, before anything is reserved for its counts.
#include <gtest/gtest.h>

#include <QtEndian>
#include <functional>

#include "chunk_index.h"
#include "thrown_message.h"

namespace quorrel::testing {
namespace {

using chunk_index::Chunk;
using chunk_index::Index;
using chunk_index::Pack;

// Chunk lengths must lie between 2 KiB and 32 KiB: the faults below refuse 1000 and 40000, and the
// last chunk may be shorter (100 here) but not empty.
constexpr ChunkSizes kSizes{2 * 1024, 8 * 1024, 32 * 1024};
// The three chunk lengths of threeChunks summed: 14100.
constexpr std::int64_t kFileSize = 5000 + 9000 + 100;

// A file of three chunks: the first stored as it is, the others compressed, in one pack.
Index threeChunks() {
  Index index;
  // One pack whose size is the stored lengths added up: 5000 uncompressed plus 4000 and 60
  // compressed.
  index.packs.push_back({QByteArray(32, 'p'), 5000 + 4000 + 60});
  // The chunk kept as it is has a stored length equal to its length; each compressed one must be
  // smaller, as the faults below require.
  index.chunks.push_back({QByteArray(32, 'a'), 5000, 0, 0, 5000, false});
  index.chunks.push_back({QByteArray(32, 'b'), 9000, 0, 5000, 4000, true});
  // Offsets run 0, 5000, 9000, and 9000 + 60 ends exactly at the pack size 9060, so any later
  // offset falls outside the pack.
  index.chunks.push_back({QByteArray(32, 'c'), 100, 0, 9000, 60, true});
  return index;
}

TEST(ChunkIndexTest, WhatIsWrittenIsReadBack) {
  const Index index = threeChunks();
  const QByteArray bytes = chunk_index::format(index);
  // The bytes begin with the 17-byte text header "quorrel-chunks 1\n".
  EXPECT_TRUE(bytes.startsWith("quorrel-chunks 1\n"));
  // 17 header bytes, 8 bytes of counts, 40 per pack and 48 per chunk: 17 + 8 + 40 + 144 = 209.
  EXPECT_EQ(bytes.size(), 17 + 8 + 40 + 3 * 48);
  EXPECT_EQ(chunk_index::parse(bytes, kFileSize, kSizes), index);
}

TEST(ChunkIndexTest, AnEmptyFileHasNoChunks) {
  // An empty index formats to a header and zero counts, and parses back for a file of size 0.
  EXPECT_EQ(chunk_index::parse(chunk_index::format({}), 0, kSizes), Index{});
}

TEST(ChunkIndexTest, WithoutTheFileSizeTakesTheSizeItsLengthsAddUpTo) {
  const Index index = threeChunks();
  // Without a file size, parse takes the 14100 that the chunk lengths add up to.
  EXPECT_EQ(chunk_index::parse(chunk_index::format(index), kSizes), index);
  EXPECT_EQ(chunk_index::parse(chunk_index::format({}), kSizes), Index{});
}

struct Fault {
  const char* name;
  std::function<void(Index&)> onIndex;
  // onIndex spoils the index before formatting and onBytes spoils the formatted bytes; either may
  // be null.
  std::function<void(QByteArray&)> onBytes;
  // The file size parse is told; rows that change a length shift it by the same amount so that
  // only the intended rule breaks.
  std::int64_t fileSize;
  const char* reason;
};

// For example, ChunkBelowTheMinimum takes 4000 off the first chunk and passes 14100 - 4000, while
// LengthsShortOfTheFile changes nothing and passes one byte more than 14100. ACountOfBillions
// overwrites the 4-byte little-endian count at offset 21 and must be refused before anything is
// reserved for it.
const Fault kFaults[] = {
    {"OtherHeader", nullptr, [](QByteArray& b) { b[15] = '2'; }, kFileSize, "does not begin with"},
    {"Empty", nullptr, [](QByteArray& b) { b.clear(); }, kFileSize, "does not begin with"},
    {"EndsEarly", nullptr, [](QByteArray& b) { b.chop(1); }, kFileSize, "is not as long"},
    {"LongerThanItsCounts", nullptr, [](QByteArray& b) { b.append('x'); }, kFileSize,
     "is not as long"},
    {"ACountOfBillions", nullptr,
     [](QByteArray& b) { qToLittleEndian<std::uint32_t>(0xffffffff, b.data() + 21); }, kFileSize,
     "more chunks or packs"},
    {"MorePacksThanChunks", [](Index& i) { i.packs.resize(4, i.packs[0]); }, nullptr, kFileSize,
     "more chunks or packs"},
    {"ChunkBelowTheMinimum", [](Index& i) { i.chunks[0].length = 1000; }, nullptr, kFileSize - 4000,
     "chunk 1 with a length"},
    {"ChunkAboveTheMaximum", [](Index& i) { i.chunks[1].length = 40000; }, nullptr,
     kFileSize + 31000, "chunk 2 with a length"},
    {"EmptyLastChunk", [](Index& i) { i.chunks[2].length = 0; }, nullptr, kFileSize - 100,
     "chunk 3 with a length"},
    {"LengthsShortOfTheFile", nullptr, nullptr, kFileSize + 1, "describes 14100 bytes"},
    {"PackNotListed", [](Index& i) { i.chunks[1].pack = 1; }, nullptr, kFileSize,
     "chunk 2 in a pack"},
    {"StoredBeyondThePack", [](Index& i) { i.chunks[2].offset = 9001; }, nullptr, kFileSize,
     "chunk 3 beyond the end"},
    {"CompressedButNotSmaller",
     [](Index& i) {
       // Marked compressed, yet its stored length equals its 9000 length; the pack grows by 5000
       // so the chunk still fits and only the "smaller" rule breaks.
       i.chunks[1].storedLength = 9000;
       i.packs[0].size += 5000;
     },
     nullptr, kFileSize, "chunk 2 with stored bytes"},
    {"StoredAsItIsButShorter", [](Index& i) { i.chunks[0].storedLength = 4999; }, nullptr,
     kFileSize, "chunk 1 with stored bytes"},
};

void PrintTo(const Fault& fault, std::ostream* out) {
  *out << fault.name;
}

class ChunkIndexFaultTest : public ::testing::TestWithParam<Fault> {};

// The index bytes that `fault` spoils.
QByteArray faultyBytes(const Fault& fault) {
  Index index = threeChunks();
  // The index fault is applied before format() and the byte fault after, so each row spoils
  // exactly one layer.
  if (fault.onIndex) fault.onIndex(index);
  QByteArray bytes = chunk_index::format(index);
  if (fault.onBytes) fault.onBytes(bytes);
  return bytes;
}

TEST_P(ChunkIndexFaultTest, IsRefusedWithTheReason) {
  const Fault& fault = GetParam();
  const QByteArray bytes = faultyBytes(fault);
  const std::string message =
      thrownMessage<ChunkIndexError>([&] { chunk_index::parse(bytes, fault.fileSize, kSizes); });
  EXPECT_NE(message.find(fault.reason), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Faults, ChunkIndexFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Every fault but a file size the lengths do not add up to is refused alike where the file's size
// is not known.
std::vector<Fault> faultsOfTheIndexAlone() {
  std::vector<Fault> faults;
  for (const Fault& fault : kFaults) {
    Index index = threeChunks();
    if (fault.onIndex) fault.onIndex(index);
    std::int64_t total = 0;
    for (const Chunk& chunk : index.chunks) total += chunk.length;
    // Only faults whose lengths still add up to the fault's fileSize are kept:
    // LengthsShortOfTheFile, 14100 against 14101, drops out, and byte-only rows keep the unchanged
    // 14100.
    if (total == fault.fileSize) faults.push_back(fault);
  }
  return faults;
}

class ChunkIndexFaultWithoutFileSizeTest : public ::testing::TestWithParam<Fault> {};

TEST_P(ChunkIndexFaultWithoutFileSizeTest, IsRefusedWithTheReason) {
  const Fault& fault = GetParam();
  const QByteArray bytes = faultyBytes(fault);
  const std::string message =
      thrownMessage<ChunkIndexError>([&] { chunk_index::parse(bytes, kSizes); });
  EXPECT_NE(message.find(fault.reason), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Faults, ChunkIndexFaultWithoutFileSizeTest,
                         ::testing::ValuesIn(faultsOfTheIndexAlone()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorrel::testing
