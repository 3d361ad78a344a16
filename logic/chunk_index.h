#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>
#include <vector>

#include "content_chunks.h"
#include "exception.h"

namespace quorrel {

// A chunk index that cannot be read or does not describe its file: the file comes whole instead.
class ChunkIndexError : public Exception {
 public:
  using Exception::Exception;
};

// Where a file's content-defined chunks are kept: the chunks in the file's order, each named by
// its SHA-256 and found at an offset of a pack, an object of a mirror that holds many chunks one
// after another, stored as they are or compressed with zstd. The index is an object itself, named
// by its SHA-256 where the signed release names the file, so each chunk it names is as trusted as
// the release. In bytes (numbers little-endian):
//
//   "quorrel-chunks 1\n"
//   u32 number of packs, u32 number of chunks
//   per pack:  32 bytes of its SHA-256, u64 its size
//   per chunk: 32 bytes of its SHA-256, u32 its length in the file, u32 its pack's place in the
//              list above, u32 its offset in the pack, u32 its stored length, with the top bit
//              set when the stored bytes are a zstd frame
namespace chunk_index {

struct Pack {
  QByteArray sha256;  // 32 bytes; the pack's object name
  std::uint64_t size = 0;
  bool operator==(const Pack&) const = default;
};

struct Chunk {
  QByteArray sha256;  // 32 bytes, of the chunk's bytes as the file holds them
  std::uint32_t length = 0;
  std::uint32_t pack = 0;
  std::uint32_t offset = 0;
  std::uint32_t storedLength = 0;
  bool compressed = false;
  bool operator==(const Chunk&) const = default;
};

struct Index {
  std::vector<Pack> packs;
  std::vector<Chunk> chunks;
  bool operator==(const Index&) const = default;
};

// The bytes of `index`. ChunkIndexError when a digest is not 32 bytes or a stored length needs
// the top bit.
QByteArray format(const Index& index);

// The index of a file of `fileSize` bytes cut with `sizes`. ChunkIndexError naming what is wrong
// when the bytes are not such an index: another header, a count that the bytes or the file's size
// cannot hold, a chunk shorter than the minimum (but the last) or longer than the maximum, lengths
// that do not add up to the file's size, a pack that is not in the list, stored bytes beyond their
// pack's end, or stored bytes that are not the chunk's length when stored as they are and not
// fewer when compressed (a chunk is compressed only where that saves).
Index parse(QByteArrayView bytes, std::int64_t fileSize, const ChunkSizes& sizes);

// The index of a file of whatever size its chunks' lengths add up to, for a reader that has the
// index but not the file's size (the tool that finds the chunks earlier releases stored). Refused
// as above, but for a size the file does not have.
Index parse(QByteArrayView bytes, const ChunkSizes& sizes);

}  // namespace chunk_index
}  // namespace quorrel
