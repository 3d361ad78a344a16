#pragma once

#include <QByteArray>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "chunk_codec.h"
#include "chunk_index.h"
#include "chunk_release.h"
#include "content_chunks.h"
#include "sha256.h"
#include "sync_files.h"

// A release's files as chunks in packs, as the operator's tool publishes them, written into a
// mirror's folder by the tests themselves so that each can spoil what it wants.
namespace quorrel::testing {

struct PublishedChunks {
  std::string listText;                         // the chunk list, to serve beside the manifest
  std::map<std::string, QByteArray> indexes;    // each file's index digest
  std::vector<std::filesystem::path> packs;     // below the mirror's folder
  std::map<std::string, std::uint64_t> stored;  // each file's chunks' stored bytes
};

// Writes the chunks of every file of `tree` (all of them, in packs of about `packBytes`) and each
// file's index below `mirror`, and returns the chunk list that names `manifestText`.
inline PublishedChunks publishChunks(const Tree& tree, const std::filesystem::path& mirror,
                                     const std::string& manifestText,
                                     qsizetype packBytes = 256 * 1024) {
  const ContentChunker chunker(kReleaseChunkSizes);
  PublishedChunks published;
  std::vector<chunk_release::ChunkedFile> listed;
  QByteArray pack;
  // Where each index lists the pack being filled, known once it is closed.
  std::map<chunk_index::Index*, std::uint32_t> waitingForPack;
  std::map<std::string, chunk_index::Index> indexes;
  const auto closePack = [&] {
    if (pack.isEmpty()) return;
    const QByteArray digest = Sha256::of(pack);
    const std::filesystem::path relative = utf8Path(chunk_release::packPath(digest).toStdString());
    writeBytes(mirror / relative, pack.toStdString());
    published.packs.push_back(relative);
    for (const auto& [index, place] : waitingForPack)
      index->packs[place] = {digest, std::uint64_t(pack.size())};
    waitingForPack.clear();
    pack.clear();
  };
  for (const auto& [path, content] : tree) {
    if (content.empty()) continue;
    chunk_index::Index& index = indexes[path];
    ChunkStream chunks(chunker, [&](QByteArrayView chunk) {
      if (!waitingForPack.count(&index)) {
        index.packs.push_back({});
        waitingForPack[&index] = std::uint32_t(index.packs.size() - 1);
      }
      const chunk_codec::Stored stored = chunk_codec::store(chunk);
      index.chunks.push_back({Sha256::of(chunk), std::uint32_t(chunk.size()),
                              waitingForPack[&index], std::uint32_t(pack.size()),
                              std::uint32_t(stored.bytes.size()), stored.compressed});
      published.stored[path] += stored.bytes.size();
      pack += stored.bytes;
      if (pack.size() >= packBytes) closePack();
    });
    chunks.add(QByteArrayView(content.data(), qsizetype(content.size())));
    chunks.finish();
  }
  closePack();
  for (const auto& [path, index] : indexes) {
    const QByteArray bytes = chunk_index::format(index);
    const QByteArray digest = Sha256::of(bytes);
    writeBytes(mirror / utf8Path(chunk_release::indexPath(digest).toStdString()),
               bytes.toStdString());
    published.indexes[path] = digest;
    listed.push_back({QString::fromStdString(path), digest, bytes.size()});
  }
  published.listText =
      chunk_release::format(listed, Sha256::of(QByteArray::fromStdString(manifestText)),
                            kReleaseChunkSizes)
          .toStdString();
  return published;
}

}  // namespace quorrel::testing
