// Content-defined chunks: where the cuts fall, that they survive edits elsewhere in the file, and
// that bytes arriving in any pieces are cut alike.
#include <gtest/gtest.h>

#include <QSet>
#include <stdexcept>
#include <vector>

#include "content_chunks.h"
#include "random_bytes.h"

namespace quorrel::testing {
namespace {

constexpr ChunkSizes kSmall{2 * 1024, 8 * 1024, 32 * 1024};

QByteArray randomChunkInput(qsizetype size, unsigned seed) {
  return QByteArray::fromStdString(randomBytes(size_t(size), seed));
}

std::vector<QByteArray> chunksOf(QByteArrayView bytes, qsizetype piece,
                                 const ContentChunker& chunker) {
  std::vector<QByteArray> chunks;
  ChunkStream stream(chunker,
                     [&](QByteArrayView chunk) { chunks.emplace_back(chunk.toByteArray()); });
  for (qsizetype at = 0; at < bytes.size(); at += piece)
    stream.add(bytes.sliced(at, std::min(piece, bytes.size() - at)));
  stream.finish();
  return chunks;
}

std::vector<qsizetype> lengthsOf(const std::vector<QByteArray>& chunks) {
  std::vector<qsizetype> lengths;
  for (const auto& chunk : chunks) lengths.push_back(chunk.size());
  return lengths;
}

TEST(ContentChunksTest, ChunksCoverTheBytesExactlyWithinTheSizes) {
  const QByteArray bytes = randomChunkInput(4 << 20, 1);
  const auto chunks = chunksOf(bytes, bytes.size(), ContentChunker(kSmall));
  QByteArray joined;
  for (const auto& chunk : chunks) joined += chunk;
  EXPECT_EQ(joined, bytes);
  for (size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_GE(chunks[i].size(), kSmall.minimum) << "chunk " << i;
    EXPECT_LE(chunks[i].size(), kSmall.maximum) << "chunk " << i;
  }
  EXPECT_LE(chunks.back().size(), kSmall.maximum);
  // The cuts aim at the average: the mean stays near it.
  const double mean = double(bytes.size()) / double(chunks.size());
  EXPECT_GT(mean, 0.75 * kSmall.average);
  EXPECT_LT(mean, 1.5 * kSmall.average);
}

// A file of one repeated byte has no place the content marks: it is cut at the maximum.
TEST(ContentChunksTest, BytesWithoutACutAreCutAtTheMaximum) {
  const QByteArray bytes(3 * kSmall.maximum + 5, '\0');
  EXPECT_EQ(lengthsOf(chunksOf(bytes, bytes.size(), ContentChunker(kSmall))),
            (std::vector<qsizetype>{kSmall.maximum, kSmall.maximum, kSmall.maximum, 5}));
}

class PiecesTest : public ::testing::TestWithParam<qsizetype> {};

TEST_P(PiecesTest, SameChunksWhateverPiecesTheBytesArriveIn) {
  const QByteArray bytes = randomChunkInput(1 << 20, 2);
  const ContentChunker chunker(kSmall);
  EXPECT_EQ(chunksOf(bytes, GetParam(), chunker), chunksOf(bytes, bytes.size(), chunker));
}

INSTANTIATE_TEST_SUITE_P(Sizes, PiecesTest, ::testing::Values(1, 4097, kSmall.maximum, 300'000));

struct Edit {
  const char* name;
  qsizetype at;       // where, as a share of the file in thousandths
  qsizetype removed;  // bytes taken out there
  qsizetype added;    // new bytes put in
};

const Edit kEdits[] = {
    {"InsertedInTheMiddle", 500, 0, 100},      {"RemovedInTheMiddle", 500, 5000, 0},
    {"RewrittenInTheMiddle", 500, 1024, 1024}, {"InsertedAtTheStart", 0, 0, 333},
    {"RewrittenAtTheEnd", 999, 2000, 2000},    {"GrownAtTheEnd", 1000, 0, 70'000},
    {"ShrunkAtTheEnd", 990, 1 << 30, 0},
};

class EditTest : public ::testing::TestWithParam<Edit> {};

// Only the chunks that hold the edit or the 64 bytes after it are new; the rest resynchronise.
TEST_P(EditTest, OnlyTheChunksNearTheEditAreNew) {
  const Edit& edit = GetParam();
  const QByteArray old = randomChunkInput(4 << 20, 3);
  const qsizetype at = old.size() * edit.at / 1000;
  QByteArray changed = old;
  changed.remove(at, edit.removed);
  changed.insert(at, randomChunkInput(edit.added, 4));

  const ContentChunker chunker(kSmall);
  QSet<QByteArray> known;
  for (const auto& chunk : chunksOf(old, old.size(), chunker)) known.insert(chunk);
  qsizetype newBytes = 0;
  for (const auto& chunk : chunksOf(changed, changed.size(), chunker))
    if (!known.contains(chunk)) newBytes += chunk.size();
  EXPECT_LE(newBytes, edit.added + 3 * kSmall.maximum);
}

INSTANTIATE_TEST_SUITE_P(Edits, EditTest, ::testing::ValuesIn(kEdits),
                         [](const auto& info) { return std::string(info.param.name); });

struct Pinned {
  const char* name;
  ChunkSizes sizes;
  std::vector<qsizetype> lengths;
};

const Pinned kPinned[] = {
    {"TestSizes", kSmall, {10063, 20028, 3885,  10761, 9294,  9898, 8676, 7756, 9703, 2857,
                           9631,  9124,  8433,  11389, 2659,  9658, 4258, 6003, 9512, 10140,
                           9529,  9184,  11398, 9437,  11307, 9409, 8421, 8647, 8759, 2325}},
    {"ReleaseSizes",
     kReleaseChunkSizes,
     {32746, 23164, 23436, 13575, 17133, 21444, 16575, 26633, 17735, 20835, 26655, 19888, 2325}},
};

void PrintTo(const Pinned& pinned, std::ostream* out) {
  *out << pinned.name;
}

class PinnedCutsTest : public ::testing::TestWithParam<Pinned> {};

// The cuts are a format shared by the publishing tool and every launcher: any change to the gear
// table, the masks, the sizes releases use or where the hash starts moves them.
TEST_P(PinnedCutsTest, CutsFallWhereTheFormatPutsThem) {
  const QByteArray bytes = randomChunkInput(256 * 1024, 2026);
  EXPECT_EQ(lengthsOf(chunksOf(bytes, bytes.size(), ContentChunker(GetParam().sizes))),
            GetParam().lengths);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PinnedCutsTest, ::testing::ValuesIn(kPinned),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadSizes {
  const char* name;
  ChunkSizes sizes;
};

const BadSizes kBadSizes[] = {
    {"MinimumBelow64", {32, 1024, 4096}},
    {"MinimumNotBelowTheAverage", {1024, 1024, 4096}},
    {"AverageNotAPowerOfTwo", {1024, 3000, 8192}},
    {"MaximumNotAboveTheAverage", {1024, 4096, 4096}},
};

class BadSizesTest : public ::testing::TestWithParam<BadSizes> {};

TEST_P(BadSizesTest, AreRefused) {
  EXPECT_THROW(ContentChunker{GetParam().sizes}, std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadSizesTest, ::testing::ValuesIn(kBadSizes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorrel::testing
