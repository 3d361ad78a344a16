/*
 * Reads and writes the chunk list line by line. parse() requires the header, the manifest line for
 * the given digest and a sizes line as the first three lines, then reads each further line as a
 * manifest entry. It keeps files_ in line order and byPath_ from each path to its place in files_.
 * format() sorts the files by the UTF-8 bytes of their paths, writes the same lines and parses its
 * own text before returning it.
 */
#include "chunk_release.h"

#include <algorithm>

namespace quorrel::chunk_release {

namespace {

const QByteArray kHeader = QByteArrayLiteral("quorrel-chunks 1");
const QByteArray kManifestKey = QByteArrayLiteral("manifest ");
const QByteArray kSizesKey = QByteArrayLiteral("sizes ");
const QString kDocument = QStringLiteral("the chunk list");
// The longest entry: 64 hex digits of digest, a space, up to 19 decimal digits of size, a space
// and the path.
constexpr qsizetype kMaxLineBytes = 64 + 1 + 19 + 1 + manifest::kMaxPathBytes;

[[noreturn]] void refuseLine(qsizetype number, const QString& reason) {
  throw ManifestError(
      QStringLiteral("Line %1 of %2: %3").arg(number).arg(kDocument, reason).toStdString());
}

QByteArray sizesLine(const ChunkSizes& sizes) {
  return kSizesKey + QByteArray::number(sizes.minimum) + ' ' + QByteArray::number(sizes.average) +
         ' ' + QByteArray::number(sizes.maximum);
}

// Only sizes this launcher can cut with, written as format() writes them.
ChunkSizes parseSizes(const QByteArray& line, qsizetype number) {
  const QList<QByteArray> words = line.mid(kSizesKey.size()).split(' ');
  ChunkSizes sizes{};
  // A wrong key, a count of words other than three, or sizes ContentChunker rejects all leave
  // sizes at zero, which the minimum test below refuses.
  if (line.startsWith(kSizesKey) && words.size() == 3) {
    sizes = {words[0].toLongLong(), words[1].toLongLong(), words[2].toLongLong()};
    try {
      ContentChunker{sizes};
    } catch (const std::invalid_argument&) {
      sizes = {};
    }
  }
  // Writing the numbers back must give the line itself: "sizes 01024 4096 65536" reads as 1024 but
  // writes without the zero, so it is refused, as are extra spaces.
  if (sizesLine(sizes) != line || sizes.minimum < kSmallestMinimum ||
      sizes.maximum > kLargestMaximum)
    refuseLine(number,
               QStringLiteral("not \"sizes\" and the lengths of chunks this launcher cuts"));
  return sizes;
}

}  // namespace

ChunkRelease ChunkRelease::parse(const QByteArray& text, const QByteArray& manifestSha256) {
  if (text.size() > kMaxBytes)
    throw ManifestError("The chunk list is larger than " + std::to_string(kMaxBytes) + " bytes");
  if (!text.endsWith('\n')) throw ManifestError("The chunk list ends in the middle of a line");
  ChunkRelease release;
  qsizetype number = 0;
  // The text ends in a newline, so indexOf always finds one and every line is whole; `number`
  // counts lines from 1.
  for (qsizetype start = 0; start < text.size();) {
    const qsizetype end = text.indexOf('\n', start);
    const QByteArray line = text.mid(start, end - start);
    start = end + 1;
    ++number;
    if (line.size() > kMaxLineBytes)
      refuseLine(number, QStringLiteral("longer than %1 bytes").arg(kMaxLineBytes));
    if (number == 1) {
      if (line != kHeader)
        refuseLine(number, QStringLiteral("not \"%1\"").arg(QString::fromLatin1(kHeader)));
    } else if (number == 2) {
      if (line != kManifestKey + manifestSha256.toHex())
        refuseLine(number, QStringLiteral("it belongs to another manifest"));
    } else if (number == 3) {
      release.sizes_ = parseSizes(line, number);
    } else {
      const manifest::Entry entry = manifest::parseEntry(line, number, kDocument);
      if (release.byPath_.contains(entry.path))
        refuseLine(number, QStringLiteral("%1 is listed twice").arg(entry.path));
      // The index's size comes from the list, so an index that is too large is refused here.
      if (entry.size > kMaxIndexBytes)
        refuseLine(number, QStringLiteral("an index larger than %1 bytes").arg(kMaxIndexBytes));
      // byPath_ holds positions in files_ rather than pointers, which pushing more files would
      // invalidate.
      release.byPath_.insert(entry.path, qsizetype(release.files_.size()));
      release.files_.push_back({entry.path, entry.sha256, entry.size});
    }
  }
  // Fewer than three lines lack the sizes; exactly three lines is a valid list that chunks no
  // file.
  if (number < 3) throw ManifestError("The chunk list ends before its sizes");
  return release;
}

const ChunkedFile* ChunkRelease::find(const QString& path) const {
  const auto found = byPath_.constFind(path);
  // Null for an unlisted path; the pointer stays valid as long as this release does.
  return found == byPath_.constEnd() ? nullptr : &files_[*found];
}

QByteArray format(std::vector<ChunkedFile> files, const QByteArray& manifestSha256,
                  const ChunkSizes& sizes) {
  std::sort(files.begin(), files.end(), [](const ChunkedFile& a, const ChunkedFile& b) {
    // Sorted by UTF-8 bytes, not by QString order, which differs for characters outside the Basic
    // Multilingual Plane.
    return a.path.toUtf8() < b.path.toUtf8();
  });
  QByteArray text =
      kHeader + '\n' + kManifestKey + manifestSha256.toHex() + '\n' + sizesLine(sizes) + '\n';
  for (const ChunkedFile& file : files)
    text += manifest::entryLine({file.path, file.indexSize, file.indexSha256});
  ChunkRelease::parse(text, manifestSha256);  // what the launcher would refuse is never published
  return text;
}

QString indexPath(const QByteArray& sha256) {
  return manifest::storedPath(QStringLiteral("indexes"), sha256);
}

QString packPath(const QByteArray& sha256) {
  return manifest::storedPath(QStringLiteral("packs"), sha256);
}

}  // namespace quorrel::chunk_release
