#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "chunk_release.h"
#include "manifest.h"
#include "mirror_client.h"
#include "sftp_session.h"
#include "update_keys.h"

namespace quorrel {

// The patch server's manifest as the walk found it at the root of the tree:
// the sizes the listing gave it and its signature, if any.
struct ManifestListing {
  std::optional<uint64_t> manifestSize;
  std::optional<uint64_t> signatureSize;
  std::optional<uint64_t> chunksSize;
  std::optional<uint64_t> chunksSignatureSize;
};

// Where a release is published, and how its small files are read there:
// the patch server's tree, or a web server's or mirror's release folder.
struct ReleasePlace {
  // Which of the release's files `read` is to read.
  enum class File { Manifest, ManifestSignature, Chunks, ChunksSignature };
  // The file, read whole but never past `maxBytes`; nothing when the place
  // publishes none. An error when it is larger or cannot be read.
  std::function<std::optional<QByteArray>(File file, qint64 maxBytes)> read;
  // What the log calls the place's manifest and chunk list.
  QString manifestTitle;
  QString chunksTitle;
};

// The release at the root of `remoteRoot` on the patch server, as the walk
// listed it.
ReleasePlace patchServerRelease(TSftpSession& session, const QString& remoteRoot,
                                const ManifestListing& listed);
// The release a web server or mirror publishes below `baseUrl`.
ReleasePlace webRelease(MirrorClient& client, const QString& baseUrl);

// Reads the manifest `place` publishes, and trusts it only as the build
// says: with an update key, only when one of its trusted keys signed it, so
// that a server in other hands cannot make the launcher accept files of its
// own. Nothing when the place publishes none; ReleaseRefused when it cannot
// be trusted, ManifestError when it cannot be read.
std::optional<manifest::Manifest> readManifest(const ReleasePlace& place, UpdateKeys& keys);

// The chunk list `place` publishes beside `manifest`, trusted as the
// manifest is: with an update key only when one of its trusted keys signed
// it. Nothing when the place publishes none; ManifestError when it cannot
// be read or trusted, or names another manifest: its files then come whole.
std::optional<chunk_release::ChunkRelease> readChunkRelease(const ReleasePlace& place,
                                                            UpdateKeys& keys,
                                                            const manifest::Manifest& manifest);

}  // namespace quorrel
