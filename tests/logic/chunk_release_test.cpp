// The chunk list beside the manifest: what is written is read back, and a list the launcher
// could not apply to this manifest is refused naming why.
#include <gtest/gtest.h>

#include <functional>

#include "chunk_release.h"
#include "thrown_message.h"

namespace quorrel::testing {
namespace {

using chunk_release::ChunkedFile;
using chunk_release::ChunkRelease;

// Any 32 bytes serve as the manifest's SHA-256; the list's second line carries it as 64 hex
// digits.
const QByteArray kManifestSha256 = QByteArray(32, '\x5a');
const QByteArray kIndexHex = QByteArray(64, 'c');

// A list of two files, line by line, as format() writes it.
QList<QByteArray> listOfTwoFiles() {
  // A header, the manifest's digest, the three chunk sizes, then one "index-digest size path"
  // entry per file in path order; the path keeps its space.
  return {"quorrel-chunks 1", "manifest " + kManifestSha256.toHex(), "sizes 4096 16384 65536",
          kIndexHex + " 480 Data/with space.MPQ", kIndexHex + " 96 WoW.exe"};
}

QByteArray chunkListText(const QList<QByteArray>& lines) {
  // Every line, the last included, ends in a line break; a list missing the final break is refused
  // below.
  return lines.join('\n') + '\n';
}

TEST(ChunkReleaseTest, WhatIsWrittenIsReadBackInPathOrder) {
  // Given out of order: format writes the entries sorted by path, so Data/with space.MPQ comes
  // first.
  const std::vector<ChunkedFile> files = {{"WoW.exe", QByteArray(32, '\xcc'), 96},
                                          {"Data/with space.MPQ", QByteArray(32, '\xcc'), 480}};
  // The text matches only if kReleaseChunkSizes is 4096, 16384 and 65536, as the sizes line
  // spells.
  const QByteArray text = chunk_release::format(files, kManifestSha256, kReleaseChunkSizes);
  EXPECT_EQ(text, chunkListText(listOfTwoFiles()));

  const ChunkRelease release = ChunkRelease::parse(text, kManifestSha256);
  // parse returns the files in path order, so the input's two entries come back reversed.
  EXPECT_EQ(release.files(), (std::vector<ChunkedFile>{files[1], files[0]}));
  EXPECT_EQ(release.sizes().minimum, kReleaseChunkSizes.minimum);
  EXPECT_EQ(release.sizes().average, kReleaseChunkSizes.average);
  EXPECT_EQ(release.sizes().maximum, kReleaseChunkSizes.maximum);
  ASSERT_NE(release.find("WoW.exe"), nullptr);
  EXPECT_EQ(*release.find("WoW.exe"), files[0]);
  EXPECT_EQ(release.find("wow.exe"), nullptr) << "paths are compared exactly";
  // The three head lines alone form a valid list that describes no files.
  EXPECT_TRUE(ChunkRelease::parse(chunkListText(listOfTwoFiles().mid(0, 3)), kManifestSha256)
                  .files()
                  .empty());
}

TEST(ChunkReleaseTest, KeepsItsFilesUnderTheMirrorsFolders) {
  // A 32-byte digest whose first byte is 0xab and the rest zero.
  const QByteArray digest = QByteArray::fromHex("ab" + QByteArray(62, '0'));
  // The first byte's two hex digits name a subfolder, and the full 64-digit hex names the file
  // within it.
  EXPECT_EQ(chunk_release::indexPath(digest), "indexes/ab/ab" + QString(62, '0'));
  EXPECT_EQ(chunk_release::packPath(digest), "packs/ab/ab" + QString(62, '0'));
}

struct RefusedList {
  const char* name;
  std::function<QByteArray()> text;
  const char* reason;
};

// The list of two files with line `number` (from 1) replaced by `line`.
std::function<QByteArray()> withListLine(int number, const QByteArray& line) {
  // Captures by copy, so the returned function stays valid after the arguments are gone.
  return [=] {
    QList<QByteArray> lines = listOfTwoFiles();
    lines[number - 1] = line;
    return chunkListText(lines);
  };
}

const RefusedList kRefusedLists[] = {
    {"OtherHeader", withListLine(1, "quorrel-chunks 2"), "Line 1 of the chunk list: not"},
    {"OtherManifest", withListLine(2, "manifest " + QByteArray(32, '\x5b').toHex()),
     "Line 2 of the chunk list: it belongs to another manifest"},
    {"AverageNotAPowerOfTwo", withListLine(3, "sizes 4096 20000 65536"),
     "Line 3 of the chunk list: not \"sizes\""},
    {"MinimumBelowWhatLaunchersCut", withListLine(3, "sizes 512 16384 65536"),
     "Line 3 of the chunk list: not \"sizes\""},
    {"MaximumAboveWhatLaunchersCut", withListLine(3, "sizes 4096 16384 8388608"),
     "Line 3 of the chunk list: not \"sizes\""},
    {"SizesSpelledOtherwise", withListLine(3, "sizes 4096 16384 065536"),
     "Line 3 of the chunk list: not \"sizes\""},
    {"PathTwice", withListLine(4, kIndexHex + " 480 WoW.exe"),
     "Line 5 of the chunk list: WoW.exe is listed twice"},
    {"EntryWithoutAPath", withListLine(4, kIndexHex + " 480"),
     "Line 4 of the chunk list: not a digest, a size and a path"},
    {"EntryWithAShortDigest", withListLine(4, QByteArray(63, 'c') + " 480 Data/a.MPQ"),
     "Line 4 of the chunk list: the digest is not"},
    {"IndexTooLarge",
     withListLine(4, kIndexHex + ' ' + QByteArray::number(chunk_release::kMaxIndexBytes + 1) +
                         " Data/a.MPQ"),
     "Line 4 of the chunk list: an index larger than"},
    {"NoTrailingLineBreak", [] { return chunkListText(listOfTwoFiles()).chopped(1); },
     "ends in the middle of a line"},
    {"EndsBeforeItsSizes", [] { return chunkListText(listOfTwoFiles().mid(0, 2)); },
     "ends before its sizes"},
};

void PrintTo(const RefusedList& refused, std::ostream* out) {
  *out << refused.name;
}

class ChunkReleaseRefusedTest : public ::testing::TestWithParam<RefusedList> {};

TEST_P(ChunkReleaseRefusedTest, NamesWhy) {
  // Every refusal must come as a ManifestError; any other exception fails the test.
  const std::string message = thrownMessage<ManifestError>(
      [&] { ChunkRelease::parse(GetParam().text(), kManifestSha256); });
  EXPECT_NE(message.find(GetParam().reason), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Lists, ChunkReleaseRefusedTest, ::testing::ValuesIn(kRefusedLists),
                         [](const auto& info) { return std::string(info.param.name); });

// What a launcher would refuse is never written.
TEST(ChunkReleaseTest, FormatRefusesWhatParseRefuses) {
  // Two entries with one path are refused when written, just as PathTwice is when read.
  const std::vector<ChunkedFile> twice = {{"WoW.exe", QByteArray(32, '\xcc'), 96},
                                          {"WoW.exe", QByteArray(32, '\xcd'), 96}};
  EXPECT_THROW(chunk_release::format(twice, kManifestSha256, kReleaseChunkSizes), ManifestError);
  // A 512-byte minimum is refused on writing as MinimumBelowWhatLaunchersCut is on reading; the
  // file list is empty, so the sizes give the reason.
  EXPECT_THROW(chunk_release::format({}, kManifestSha256, {512, 2048, 8192}), ManifestError);
}

}  // namespace
}  // namespace quorrel::testing
