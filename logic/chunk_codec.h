#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include "exception.h"

namespace quorrel {

// The bytes a pack holds for a chunk are not that chunk: another mirror, or the whole file, must
// bring it.
class ChunkError : public Exception {
 public:
  using Exception::Exception;
};

// How a pack keeps a chunk: as a zstd frame where that is shorter, as its own bytes otherwise
// (most of a game's archives are compressed already).
namespace chunk_codec {

struct Stored {
  QByteArray bytes;
  bool compressed = false;
};

Stored store(QByteArrayView chunk);

// The chunk that `stored` keeps: exactly `length` bytes whose SHA-256 is `sha256` (32 bytes), or
// ChunkError. A frame is never decompressed beyond `length`, whatever it claims.
QByteArray restore(QByteArrayView stored, bool compressed, qsizetype length, QByteArrayView sha256);

}  // namespace chunk_codec
}  // namespace quorrel
