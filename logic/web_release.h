#pragma once

#include <QString>

// Where an operator publishes a release over HTTPS, below the launcher's
// web server and below each mirror: the patch tree's manifest, its chunk
// list and their signatures, so that players need no login to learn what
// changed. They live in a folder of their own, to be served uncached under
// the same names from one release to the next, while everything else a
// mirror holds is named by its digest and never changes. The names have no
// leading dot: many web servers' settings hide dot-files.
namespace quorrel::web_release {

inline const QString kFolder = QStringLiteral("release");
inline const QString kManifest = kFolder + QStringLiteral("/manifest");
inline const QString kManifestSignature = kFolder + QStringLiteral("/manifest.sig");
inline const QString kChunks = kFolder + QStringLiteral("/chunks");
inline const QString kChunksSignature = kFolder + QStringLiteral("/chunks.sig");

}  // namespace quorrel::web_release
