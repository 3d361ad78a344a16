/*
 * Turns a chunk into the bytes a pack keeps, and back again. store() keeps a zstd frame only where
 * it is shorter. restore() undoes either form and holds the result to the length and SHA-256 from
 * the index, throwing ChunkError otherwise.
 */
#include "chunk_codec.h"

#include <zstd.h>

#include "sha256.h"

namespace quorrel::chunk_codec {
namespace {

// Packs are written once by the operator and read by every player: a level well above zstd's
// default, short of the slowest ones.
constexpr int kLevel = 9;

[[noreturn]] void refuse(const char* reason) {
  throw ChunkError(std::string("The stored chunk ") + reason);
}

QByteArray decompressed(QByteArrayView frame, qsizetype length) {
  // Equality with the whole view requires exactly one frame with nothing after it; an error code,
  // being a huge size_t, never matches.
  if (ZSTD_findFrameCompressedSize(frame.data(), size_t(frame.size())) != size_t(frame.size()))
    refuse("is not one zstd frame");
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), size_t(frame.size()));
  // An unknown size passes, since the `length`-byte buffer still bounds the output; an error value
  // is neither unknown nor `length`, so it is refused.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != static_cast<unsigned long long>(length))
    refuse("holds another length than its chunk");
  QByteArray chunk(length, Qt::Uninitialized);
  const size_t written =
      ZSTD_decompress(chunk.data(), size_t(length), frame.data(), size_t(frame.size()));
  if (ZSTD_isError(written) || written != size_t(length)) refuse("does not unpack to its chunk");
  return chunk;
}

}  // namespace

Stored store(QByteArrayView chunk) {
  QByteArray frame(qsizetype(ZSTD_compressBound(size_t(chunk.size()))), Qt::Uninitialized);
  const size_t size =
      ZSTD_compress(frame.data(), size_t(frame.size()), chunk.data(), size_t(chunk.size()), kLevel);
  // Strictly shorter only: an empty chunk, or one zstd cannot shrink, stays as its own bytes with
  // `compressed` false, as checkChunk() in the index expects.
  if (!ZSTD_isError(size) && qsizetype(size) < chunk.size()) {
    frame.truncate(qsizetype(size));
    return {frame, true};
  }
  return {chunk.toByteArray(), false};
}

QByteArray restore(QByteArrayView stored, bool compressed, qsizetype length,
                   QByteArrayView sha256) {
  // Stored bytes kept as they are skip unpacking but still face the same length and digest checks.
  QByteArray chunk = compressed ? decompressed(stored, length) : stored.toByteArray();
  if (chunk.size() != length) refuse("is not as long as its chunk");
  if (Sha256::of(chunk) != sha256) refuse("does not match its digest");
  return chunk;
}

}  // namespace quorrel::chunk_codec
