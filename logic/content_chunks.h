#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <array>
#include <cstdint>
#include <functional>

namespace quorrel {

// The lengths between which a file is cut into chunks, and the length the cuts aim at, a power
// of two.
struct ChunkSizes {
  qsizetype minimum;
  qsizetype average;
  qsizetype maximum;
};

// The sizes releases are cut with. On a 1.5 GB archive-like file whose release brings 1 to 10 %
// new bytes, the chunks to fetch and the index to read came to at most 1.15 times what 1 KiB
// blocks would fetch with 16 KiB chunks, 1.5 times with 64 KiB ones; 4 KiB ones need an index
// four times as large (bench/chunk_bench).
inline constexpr ChunkSizes kReleaseChunkSizes{4 * 1024, 16 * 1024, 64 * 1024};

// Cuts bytes into chunks where their content says (FastCDC with normalised chunking): whether a
// place is a cut depends only on the bytes since the chunk's first `minimum` ones, at most the 64
// before it counting, so bytes inserted or removed move the cuts near them and no others, and an
// old file and its new release share every chunk the change did not reach. Whoever publishes the
// chunks and every launcher that finds them on its disk must cut alike: the gear table and the
// masks are part of the format and never change.
class ContentChunker {
 public:
  // Throws std::invalid_argument unless 64 <= minimum < average < maximum and average is a power
  // of two.
  explicit ContentChunker(ChunkSizes sizes);

  // The length of the chunk that begins at the start of `bytes`, which holds at least the maximum
  // or else everything up to the end of the file.
  qsizetype cut(QByteArrayView bytes) const;
  const ChunkSizes& sizes() const { return sizes_; }

 private:
  ChunkSizes sizes_;
  // Before the average the cut is harder to meet and after it easier, which keeps the chunks
  // near the average.
  std::uint64_t maskBeforeAverage_;
  std::uint64_t maskAfterAverage_;
};

// Bytes that arrive piece by piece, handed on as whole chunks: it holds no more than the largest
// chunk and the piece being added, whatever the file's size.
class ChunkStream {
 public:
  using Consumer = std::function<void(QByteArrayView chunk)>;
  ChunkStream(const ContentChunker& chunker, Consumer consumer);

  // The bytes that follow those added before; every chunk they complete goes to the consumer.
  void add(QByteArrayView bytes);
  // The file has ended: what is left goes to the consumer as its last chunks.
  void finish();

 private:
  void handOn(qsizetype keep);

  const ContentChunker& chunker_;
  Consumer consumer_;
  QByteArray pending_;
  qsizetype start_ = 0;
};

}  // namespace quorrel
