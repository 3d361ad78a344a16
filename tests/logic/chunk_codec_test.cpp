// How packs keep chunks: compressed only where that saves, and nothing but the chunk itself, to
// the byte, comes back out of what a mirror serves.
#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>

#include "chunk_codec.h"
#include "random_bytes.h"
#include "sha256.h"
#include "thrown_message.h"

namespace quorrel::testing {
namespace {

// Repeats one line of text and cuts it to exactly size bytes, giving input that zstd compresses
// well.
QByteArray text(qsizetype size) {
  QByteArray bytes;
  while (bytes.size() < size) bytes += "spell=Frostbolt rank=3 mana=65 cast=2.5s; ";
  return bytes.left(size);
}

QByteArray noise(qsizetype size) {
  // Seed 7 makes the incompressible input the same on every run.
  return QByteArray::fromStdString(randomBytes(size_t(size), 7));
}

// A frame that does not say how long its content is, as a streaming compressor writes it.
QByteArray frameWithoutLength(QByteArrayView bytes) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // With the content size flag off, the frame header omits the unpacked length, so restore can
  // only learn it by unpacking.
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  // ZSTD_compressBound is the largest frame the input can produce, so the buffer always fits;
  // truncate then cuts it to the size actually written.
  QByteArray frame(qsizetype(ZSTD_compressBound(size_t(bytes.size()))), Qt::Uninitialized);
  const size_t size = ZSTD_compress2(context, frame.data(), size_t(frame.size()), bytes.data(),
                                     size_t(bytes.size()));
  ZSTD_freeCCtx(context);
  frame.truncate(qsizetype(size));
  return frame;
}

struct Kept {
  const char* name;
  QByteArray chunk;
  bool compressed;        // how the pack keeps it
  // An exclusive upper bound on the number of bytes the pack may keep.
  qsizetype storedBelow;  // bytes
};

// 16 KiB of text must shrink below a quarter, 4096 bytes; 16 KiB of noise must be kept
// uncompressed and so no larger than the chunk, below 16 KiB + 1.
const Kept kKept[] = {
    {"CompressibleCompressed", text(16 * 1024), true, 16 * 1024 / 4},
    {"IncompressibleAsItIs", noise(16 * 1024), false, 16 * 1024 + 1},
};

// Printing only the name keeps gtest from dumping 16 KiB of bytes into a failure message.
void PrintTo(const Kept& kept, std::ostream* out) {
  *out << kept.name;
}

class KeptChunkTest : public ::testing::TestWithParam<Kept> {};

TEST_P(KeptChunkTest, IsStoredOnlySmallerAndComesBackWhole) {
  const Kept& kept = GetParam();
  const auto stored = chunk_codec::store(kept.chunk);
  EXPECT_EQ(stored.compressed, kept.compressed);
  EXPECT_LT(stored.bytes.size(), kept.storedBelow);
  // restore gets the stored bytes, the flag store chose, the chunk's length and its SHA-256, and
  // must return the original bytes.
  EXPECT_EQ(chunk_codec::restore(stored.bytes, stored.compressed, kept.chunk.size(),
                                 Sha256::of(kept.chunk)),
            kept.chunk);
}

INSTANTIATE_TEST_SUITE_P(Chunks, KeptChunkTest, ::testing::ValuesIn(kKept),
                         [](const auto& info) { return std::string(info.param.name); });

struct Served {
  const char* name;
  // Builds, from the true chunk, the bytes a mirror sends instead; the compressed flag says how
  // restore is told to read them.
  std::function<QByteArray(const QByteArray& chunk)> bytes;  // what the mirror sends for it
  bool compressed;
  const char* reason;
};

const Served kWrong[] = {
    {"OneByteOtherAsItIs",
     [](const QByteArray& chunk) {
       QByteArray bytes = chunk;
       // Flips the lowest bit of byte 100; the length stays the same, so only the digest can catch
       // it.
       bytes[100] = char(bytes[100] ^ 1);
       return bytes;
     },
     false, "does not match its digest"},
    {"ShorterAsItIs", [](const QByteArray& chunk) { return chunk.chopped(1); }, false,
     "is not as long"},
    {"FrameOfOtherBytes",
     [](const QByteArray& chunk) { return chunk_codec::store(chunk.toUpper()).bytes; }, true,
     "does not match its digest"},
    {"FrameSayingItIsLonger",
     [](const QByteArray& chunk) { return chunk_codec::store(chunk + chunk).bytes; }, true,
     "holds another length"},
    {"FrameSilentOfItsLengthUnpackingToMore",
     [](const QByteArray& chunk) { return frameWithoutLength(chunk + chunk); }, true,
     "does not unpack to its chunk"},
    {"TwoFrames",
     [](const QByteArray& chunk) {
       // Two valid frames of the first half back to back; restore must refuse more than one frame
       // rather than unpacking both.
       const QByteArray half = chunk_codec::store(chunk.left(chunk.size() / 2)).bytes;
       return half + half;
     },
     true, "is not one zstd frame"},
    {"FrameWithATrailingByte",
     [](const QByteArray& chunk) { return chunk_codec::store(chunk).bytes + 'x'; }, true,
     "is not one zstd frame"},
    {"NoFrameAtAll", [](const QByteArray& chunk) { return noise(chunk.size() / 2); }, true,
     "is not one zstd frame"},
};

void PrintTo(const Served& served, std::ostream* out) {
  *out << served.name;
}

class WrongChunkTest : public ::testing::TestWithParam<Served> {};

TEST_P(WrongChunkTest, IsRefusedWithTheReason) {
  // 16 KiB of text, so the frame rows really compress and byte 100 exists for the bit flip.
  const QByteArray chunk = text(16 * 1024);
  const Served& served = GetParam();
  const std::string message = thrownMessage<ChunkError>([&] {
    // The length and digest passed are always those of the true chunk, so each row's bytes are
    // what disagree.
    chunk_codec::restore(served.bytes(chunk), served.compressed, chunk.size(), Sha256::of(chunk));
  });
  // Only a substring of the ChunkError message is matched, so the message may carry further
  // detail.
  EXPECT_NE(message.find(served.reason), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Cases, WrongChunkTest, ::testing::ValuesIn(kWrong),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorrel::testing
