/*
 * Turns each file-list line into a FileToSync and decides whether to fetch it: by size alone
 * without a manifest, or by size and SHA-256 digest with one. Digests are taken from the cache
 * when the file's stamp matches, and are otherwise read from disk and recorded, with the bytes
 * read added to hashedBytes_.
 */
#include "sync_plan.h"

#include <algorithm>
#include <cstring>

#include "file_list.h"
#include "io_error.h"
#include "sync_observer.h"

namespace quorrel {

partial_copy::Source objectVersion(const FileToSync& file) {
  std::uint64_t digestBits = 0;
  // Copies at most 8 leading digest bytes in host byte order; an empty digest leaves 0.
  std::memcpy(&digestBits, file.sha256.constData(),
              std::min(sizeof digestBits, size_t(file.sha256.size())));
  // Shifting right by 8 keeps 56 bits, so the value stays below 2^56 and non-negative as int64.
  return {.size = file.listedSize, .modified = std::int64_t(digestBits >> 8)};
}

SyncPlan::SyncPlan(const GameFolder& folder, const QString& remoteRoot,
                   const std::optional<manifest::Manifest>& manifest,
                   std::optional<HashCache>& hashes, SyncObserver& observer,
                   std::function<bool()> stopped)
    : folder_(folder),
      remoteRoot_(remoteRoot),
      manifest_(manifest),
      hashes_(hashes),
      observer_(observer),
      stopped_(std::move(stopped)) {}

std::vector<FileToSync> SyncPlan::make(const QStringList& fileList) {
  std::vector<FileToSync> files;
  for (const QString& line : fileList) {
    // A stop returns the lines planned so far, with no error entry.
    if (stopped_()) break;
    FileToSync file;
    file.line = line;
    try {
      const file_list::Line listed = file_list::parse(line);
      file.remotePath = listed.remotePath;
      file.listedSize = listed.size;
    } catch (const Exception& error) {
      file.error = error.what();
      files.push_back(file);
      // The unreadable line is pushed with its error, then ends the plan as its last entry.
      break;
    }
    // Drops the root and its slash: root "/p" and "/p/data/a.pak" give "data/a.pak".
    file.relativePath = file.remotePath.mid(remoteRoot_.size() + 1);
    if (!manifest_) {
      file.fetch = file_list::needsFetch(folder_.fileSize(file.relativePath), file.listedSize);
    } else if (const manifest::Entry* entry = manifest_->find(file.relativePath)) {
      file.sha256 = entry->sha256;
      file.fetch = !holdsManifestCopy(*entry);
    } else {
      // What the manifest does not name is no file the operator published.
      observer_.log(QStringLiteral("Skipping %1: the patch server's manifest does not name it")
                        .arg(file.relativePath));
      continue;
    }
    files.push_back(file);
  }
  return files;
}

// A file that cannot be read is fetched again; its replacement reports what
// goes wrong with it.
bool SyncPlan::holdsManifestCopy(const manifest::Entry& entry) {
  const std::optional<FileStamp> stamp = folder_.stampOf(entry.path);
  // A missing file or a wrong size is fetched without reading it.
  if (!stamp || stamp->size != entry.size) return false;
  if (const std::optional<QByteArray> known = hashes_->find(entry.path, *stamp))
    return *known == entry.sha256;
  QByteArray digest;
  try {
    digest = folder_.sha256Of(entry.path, hashedBytes_, readingTurn(observer_, stopped_));
  } catch (const FlowStopping&) {
    return false;  // the plan ends at the next file
  } catch (const InOutError& error) {
    logFailure(observer_, error);
    return false;
  }
  // Recorded only after a whole read, so a stopped or failed read leaves the cache untouched.
  hashes_->record(entry.path, *stamp, digest);
  return digest == entry.sha256;
}

}  // namespace quorrel
