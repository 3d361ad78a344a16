/*
 * Reads a release's small files from either an SFTP patch tree or an HTTPS base, behind one
 * ReleasePlace. The patch server side reads a file only if the walk's listing showed it, and
 * bounds it both by that listed size and during the transfer. readManifest and readChunkRelease
 * read the text and, when update keys are enabled, its signature, which they verify before
 * parsing. A manifest that fails the signature check becomes a ReleaseRefused with reason
 * Unsigned. A chunk list that fails it becomes a plain ManifestError.
 */
#include "server_manifest.h"

#include <cstring>
#include <utility>

#include "release_check.h"
#include "update_signature.h"
#include "web_release.h"

namespace quorrel {

namespace {

using File = ReleasePlace::File;

// Used both when the listed size is past the bound and when a write would pass it.
ManifestError tooLarge(const QString& name, qint64 maxBytes) {
  return ManifestError(QStringLiteral("The patch server's %1 is larger than %2 bytes")
                           .arg(name)
                           .arg(maxBytes)
                           .toStdString());
}

// A small file of the patch server read into memory, never past its bound.
class BoundedBuffer : public TStream {
 public:
  BoundedBuffer(QString name, qint64 maxBytes) : name_(std::move(name)), maxBytes_(maxBytes) {}
  void setPosition(int64_t position) override { position_ = position; }
  // read always returns 0.
  int64_t read(void*, int64_t) override { return 0; }  // a fetch only writes
  int64_t write(const void* buffer, int64_t count) override {
    // Written as a subtraction so position_ + count cannot overflow. With maxBytes 1000 and
    // position 900, a count of 200 is refused, while 100 is allowed.
    if (position_ < 0 || count > maxBytes_ - position_) throw tooLarge(name_, maxBytes_);
    // The buffer only grows, so a write at an earlier position overwrites bytes without truncating
    // the rest.
    if (data_.size() < position_ + count) data_.resize(position_ + count);
    std::memcpy(data_.data() + position_, buffer, count);
    position_ += count;
    return count;
  }
  const QByteArray& data() const { return data_; }

 private:
  QString name_;
  qint64 maxBytes_;
  int64_t position_ = 0;
  QByteArray data_;
};

QByteArray fetchSmallFile(TSftpSession& session, const QString& remoteRoot, const QString& name,
                          uint64_t size, qint64 maxBytes) {
  // Refuses before any transfer when the listing already shows the file too large; the buffer
  // still enforces the bound while bytes arrive.
  if (size > static_cast<uint64_t>(maxBytes)) throw tooLarge(name, maxBytes);
  BoundedBuffer buffer(name, maxBytes);
  session.DownloadStream((remoteRoot + QChar('/') + name).toStdString(), buffer, false);
  return buffer.data();
}

}  // namespace

ReleasePlace patchServerRelease(TSftpSession& session, const QString& remoteRoot,
                                const ManifestListing& listed) {
  // The session is captured by reference, so it must outlive the returned place; remoteRoot and
  // the listing are copied.
  return {.read =
              [&session, remoteRoot, listed](File file, qint64 maxBytes) {
                const auto [name, size] = [&]() -> std::pair<QString, std::optional<uint64_t>> {
                  switch (file) {
                    case File::Manifest:
                      return {manifest::kFileName, listed.manifestSize};
                    case File::ManifestSignature:
                      return {manifest::kSignatureFileName, listed.signatureSize};
                    case File::Chunks:
                      return {chunk_release::kFileName, listed.chunksSize};
                    case File::ChunksSignature:
                      return {chunk_release::kSignatureFileName, listed.chunksSignatureSize};
                  }
                  // Yields an empty name and no size, so the check below returns nothing.
                  return {};
                }();
                // A file the listing did not show counts as not published rather than as an error.
                if (!size) return std::optional<QByteArray>();
                return std::optional<QByteArray>(
                    fetchSmallFile(session, remoteRoot, name, *size, maxBytes));
              },
          .manifestTitle = QStringLiteral("The patch server's manifest"),
          .chunksTitle = QStringLiteral("The patch server's chunk list")};
}

ReleasePlace webRelease(MirrorClient& client, const QString& baseUrl) {
  const auto urlOf = [baseUrl](File file) {
    switch (file) {
      case File::Manifest:
        return manifest::mirrorUrl(baseUrl, web_release::kManifest);
      case File::ManifestSignature:
        return manifest::mirrorUrl(baseUrl, web_release::kManifestSignature);
      case File::Chunks:
        return manifest::mirrorUrl(baseUrl, web_release::kChunks);
      case File::ChunksSignature:
        return manifest::mirrorUrl(baseUrl, web_release::kChunksSignature);
    }
    return QString();
  };
  return {
      .read = [&client, urlOf](
                  File file, qint64 maxBytes) { return client.fetchSmall(urlOf(file), maxBytes); },
      .manifestTitle = QStringLiteral("The manifest at ") + urlOf(File::Manifest),
      .chunksTitle = QStringLiteral("The chunk list at ") + urlOf(File::Chunks)};
}

std::optional<chunk_release::ChunkRelease> readChunkRelease(const ReleasePlace& place,
                                                            UpdateKeys& keys,
                                                            const manifest::Manifest& manifest) {
  const std::optional<QByteArray> text = place.read(File::Chunks, chunk_release::kMaxBytes);
  if (!text) return std::nullopt;
  // Without enabled keys, no signature is fetched and the text is parsed as read.
  if (keys.enabled()) {
    const std::optional<QByteArray> signature =
        place.read(File::ChunksSignature, manifest::kMaxSignatureBytes);
    if (!signature) throw ManifestError((place.chunksTitle + " is not signed").toStdString());
    try {
      keys.verify(*text, QString::fromLatin1(*signature), "the chunk list");
    } catch (const SignatureError& error) {
      // Turned into a ManifestError so that callers handle a bad signature like an unreadable
      // chunk list.
      throw ManifestError((place.chunksTitle + " is refused: ").toStdString() + error.what());
    }
  }
  // The manifest's text digest is passed so that the chunk list is tied to this exact manifest.
  return chunk_release::ChunkRelease::parse(*text, manifest.textSha256());
}

std::optional<manifest::Manifest> readManifest(const ReleasePlace& place, UpdateKeys& keys) {
  const std::optional<QByteArray> text = place.read(File::Manifest, manifest::kMaxBytes);
  if (!text) return std::nullopt;
  if (keys.enabled()) {
    const std::optional<QByteArray> signature =
        place.read(File::ManifestSignature, manifest::kMaxSignatureBytes);
    // A missing signature is refused with the same reason as one that fails verification.
    if (!signature)
      throw ReleaseRefused((place.manifestTitle + " is not signed").toStdString(),
                           {.reason = ReleaseRefusal::Reason::Unsigned});
    try {
      keys.verify(*text, QString::fromLatin1(*signature), "the manifest");
    } catch (const SignatureError& error) {
      throw ReleaseRefused((place.manifestTitle + " is refused: ").toStdString() + error.what(),
                           {.reason = ReleaseRefusal::Reason::Unsigned});
    }
  }
  return manifest::Manifest::parse(*text);
}

}  // namespace quorrel
