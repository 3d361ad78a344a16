#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <vector>

#include "content_chunks.h"
#include "manifest.h"

namespace quorrel {

// Where a release's files are kept as content-defined chunks, beside the manifest: for each file
// the digest of its chunk index. It is a file of its own, not lines of the manifest, so that
// launchers that read only whole objects keep reading the manifest they know. It names the
// manifest it belongs to by that manifest's SHA-256, and is signed as the manifest is, so an index
// is as trusted as the release and a list left over from another release is never applied to
// this one. Plain text, one line per file, sorted by path:
//
//   quorrel-chunks 1
//   manifest <SHA-256 of the manifest's bytes, 64 lower-case hex digits>
//   sizes <minimum> <average> <maximum>
//   <SHA-256 of the file's index> <the index's size in bytes> <path below the root>
//
// A mirror keeps each index at indexes/ab/<digest> and each pack of chunks at packs/ab/<digest>,
// beside the whole files' objects, all named by their SHA-256 and never changed.
namespace chunk_release {

inline const QString kFileName = QStringLiteral(".quorrel-chunks");
inline const QString kSignatureFileName = QStringLiteral(".quorrel-chunks.sig");

// An index holds 48 bytes a chunk: a file of 16 GiB cut at the smallest chunks the launcher takes
// still fits. A longer list or index is refused before it is read.
constexpr qint64 kMaxBytes = manifest::kMaxBytes;
constexpr qint64 kMaxIndexBytes = 256 * 1024 * 1024;

// The cuts a launcher is willing to repeat on its disk: chunks too small would make the index and
// the requests cost more than they save, too large ones would hold too much in memory.
constexpr qsizetype kSmallestMinimum = 1024;
constexpr qsizetype kLargestMaximum = 4 * 1024 * 1024;

struct ChunkedFile {
  QString path;
  QByteArray indexSha256;  // 32 bytes
  std::int64_t indexSize = 0;
  bool operator==(const ChunkedFile&) const = default;
};

class ChunkRelease {
 public:
  // ManifestError naming the line when `text` is not such a list, names another manifest than
  // the one whose SHA-256 is `manifestSha256`, holds sizes the launcher does not cut with, or
  // names a path twice.
  static ChunkRelease parse(const QByteArray& text, const QByteArray& manifestSha256);

  const ChunkSizes& sizes() const { return sizes_; }
  // The file at `path`, or null when the release keeps it whole only.
  const ChunkedFile* find(const QString& path) const;
  const std::vector<ChunkedFile>& files() const { return files_; }

 private:
  ChunkSizes sizes_{};
  std::vector<ChunkedFile> files_;
  QHash<QString, qsizetype> byPath_;
};

// The list's text, in path order. ManifestError when it could not be read back.
QByteArray format(std::vector<ChunkedFile> files, const QByteArray& manifestSha256,
                  const ChunkSizes& sizes);

// Where a mirror keeps an index and a pack, below its base URL.
QString indexPath(const QByteArray& sha256);
QString packPath(const QByteArray& sha256);

}  // namespace chunk_release
}  // namespace quorrel
