// The manifest an operator publishes beside the patch tree, as the launcher reads it.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QTimeZone>

#include "manifest.h"

namespace quorrel::testing {
namespace {

const QByteArray kHeader = "quorrel-manifest 1\n";
const QByteArray kHeader2 = "quorrel-manifest 2\n";
const QByteArray kHeader3 = "quorrel-manifest 3\n";
const QByteArray kRelease = "release 7\nexpires 2027-01-31T12:00:00Z\n";
const QByteArray kHexDigest = QByteArray(64, 'a');  // 64 lower-case hex digits

QByteArray line(const QByteArray& digest, const QByteArray& size, const QByteArray& path) {
  return digest + ' ' + size + ' ' + path + '\n';
}

TEST(ManifestTest, ReadsEveryFilesPathSizeAndDigest) {
  const QByteArray digest = QCryptographicHash::hash("x", QCryptographicHash::Sha256);
  const manifest::Manifest parsed = manifest::Manifest::parse(
      kHeader + line(digest.toHex(), "9223372036854775807", "Data/with space.MPQ") +
      line(kHexDigest, "0", "Größe/ünïcødé.txt") + line(kHexDigest, "1", ".../dots.txt"));
  ASSERT_EQ(parsed.entries().size(), 3u);
  const manifest::Entry* spaced = parsed.find("Data/with space.MPQ");
  ASSERT_NE(spaced, nullptr);
  EXPECT_EQ(spaced->size, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(spaced->sha256, digest);
  EXPECT_NE(parsed.find(QString::fromUtf8("Größe/ünïcødé.txt")), nullptr);
  EXPECT_NE(parsed.find("..."
                        "/dots.txt"),
            nullptr);
  EXPECT_EQ(parsed.find("Data/with"), nullptr);
  EXPECT_EQ(parsed.find("data/with space.MPQ"), nullptr);  // paths are compared exactly
  EXPECT_TRUE(manifest::Manifest::parse(kHeader).entries().empty());
}

struct HostileCase {
  const char* name;
  QByteArray text;
  const char* reason;  // part of the error's message
};

const HostileCase kHostile[] = {
    {"Empty", "", "is empty"},
    {"NoHeader", line(kHexDigest, "1", "a"), "Line 1 of the manifest: not \"quorrel-manifest 1\""},
    {"OtherVersion", "quorrel-manifest 4\n", "Line 1"},
    {"NoReleaseLines", kHeader2, "ends before its release lines"},
    {"NoExpiry", kHeader2 + "release 7\n", "ends before its release lines"},
    {"FilesInsteadOfRelease", kHeader2 + line(kHexDigest, "1", "a") + line(kHexDigest, "1", "b"),
     "Line 2 of the manifest: not \"release\""},
    {"ReleaseLinesSwapped", kHeader2 + "expires 2027-01-31T12:00:00Z\nrelease 7\n", "Line 2"},
    {"ReleaseZero", kHeader2 + "release 0\nexpires 2027-01-31T12:00:00Z\n", "Line 2"},
    {"ReleaseNegative", kHeader2 + "release -3\nexpires 2027-01-31T12:00:00Z\n", "Line 2"},
    {"ReleaseLeadingZero", kHeader2 + "release 07\nexpires 2027-01-31T12:00:00Z\n", "Line 2"},
    {"ReleaseBeyond64Bits",
     kHeader2 + "release 9223372036854775808\nexpires 2027-01-31T12:00:00Z\n", "Line 2"},
    {"ReleaseNotANumber", kHeader2 + "release 7a\nexpires 2027-01-31T12:00:00Z\n", "Line 2"},
    {"ExpiryWithoutZone", kHeader2 + "release 7\nexpires 2027-01-31T12:00:00\n",
     "Line 3 of the manifest: not \"expires\""},
    {"ExpiryInAnotherZone", kHeader2 + "release 7\nexpires 2027-01-31T12:00:00+01:00\n", "Line 3"},
    {"ExpiryWithFractions", kHeader2 + "release 7\nexpires 2027-01-31T12:00:00.5Z\n", "Line 3"},
    {"ExpiryNoSuchDay", kHeader2 + "release 7\nexpires 2027-02-30T12:00:00Z\n", "Line 3"},
    {"ExpiryShortMonth", kHeader2 + "release 7\nexpires 2027-1-31T12:00:00Z\n", "Line 3"},
    {"ExpiryDateOnly", kHeader2 + "release 7\nexpires 2027-01-31\n", "Line 3"},
    {"ExpiryLowerCase", kHeader2 + "release 7\nexpires 2027-01-31t12:00:00z\n", "Line 3"},
    {"FileLineInVersion2", kHeader2 + kRelease + kHexDigest + " 1\n", "Line 4"},
    {"LastLineCut", kHeader + kHexDigest + " 1 a", "ends in the middle of a line"},
    {"CarriageReturns", "quorrel-manifest 1\r\n", "Line 1"},
    {"EmptyLine", kHeader + "\n", "Line 2 of the manifest: not a digest, a size and a path"},
    {"NoPath", kHeader + kHexDigest + " 1\n", "not a digest, a size and a path"},
    {"ParentFolder", kHeader + line(kHexDigest, "1", "../outside"), "the path holds \"..\""},
    {"ParentFolderInside", kHeader + line(kHexDigest, "1", "Data/../../x"), "holds \"..\""},
    {"CurrentFolder", kHeader + line(kHexDigest, "1", "./a"), "the path holds \".\""},
    {"Absolute", kHeader + line(kHexDigest, "1", "/etc/passwd"), "the path is absolute"},
    {"DoubleSlash", kHeader + line(kHexDigest, "1", "Data//a"), "an empty folder name"},
    {"TrailingSlash", kHeader + line(kHexDigest, "1", "Data/"), "an empty folder name"},
    {"Backslash", kHeader + line(kHexDigest, "1", "..\\..\\x"), "the path holds a backslash"},
    {"ControlCharacter", kHeader + line(kHexDigest, "1", "a\tb"), "a control character"},
    {"NulInPath", kHeader + line(kHexDigest, "1", QByteArray("a\0b", 3)), "a control character"},
    {"NotUtf8", kHeader + line(kHexDigest, "1", "\xff\xfe"), "the path is not UTF-8"},
    {"Duplicate", kHeader + line(kHexDigest, "1", "a") + line(kHexDigest, "2", "a"),
     "Line 3 of the manifest: a is listed twice"},
    {"ShortDigest", kHeader + line(QByteArray(63, 'a'), "1", "a"), "not 64 lower-case hex"},
    {"LongDigest", kHeader + line(QByteArray(65, 'a'), "1", "a"), "not 64 lower-case hex"},
    {"UpperCaseDigest", kHeader + line(QByteArray(64, 'A'), "1", "a"), "not 64 lower-case hex"},
    {"NotHex", kHeader + line(QByteArray(63, 'a') + 'g', "1", "a"), "not 64 lower-case hex"},
    {"NegativeSize", kHeader + line(kHexDigest, "-1", "a"), "not a decimal byte count"},
    {"SignedSize", kHeader + line(kHexDigest, "+1", "a"), "not a decimal byte count"},
    {"LeadingZero", kHeader + line(kHexDigest, "01", "a"), "not a decimal byte count"},
    {"SizeBeyond64Bits", kHeader + line(kHexDigest, "9223372036854775808", "a"),
     "not a decimal byte count"},
    {"HugeSize", kHeader + line(kHexDigest, "99999999999999999999999", "a"),
     "not a decimal byte count"},
    {"HugeLine", kHeader + line(kHexDigest, "1", QByteArray(8000, 'a')),
     "Line 2 of the manifest: longer than"},
    {"HugePath", kHeader + line(kHexDigest, "1", QByteArray(4097, 'a')), "longer than 4096 bytes"},
    {"HugeManifest", QByteArray(manifest::kMaxBytes + 1, '\n'), "larger than"},
    {"MirrorInFormat2", kHeader2 + kRelease + "mirror https://cdn.example/q\n",
     "Line 4 of the manifest: not a digest, a size and a path"},
    {"MirrorAfterTheFiles",
     kHeader3 + kRelease + line(kHexDigest, "1", "a") + "mirror https://cdn.example/q\n",
     "Line 5 of the manifest: not a digest, a size and a path"},
    {"MirrorOverPlainHttp", kHeader3 + kRelease + "mirror http://cdn.example/q\n",
     "Line 4 of the manifest: the mirror's URL is not an https:// URL of a host"},
    {"MirrorOfNoHost", kHeader3 + kRelease + "mirror https:///q\n", "not an https:// URL"},
    {"MirrorOfAFile", kHeader3 + kRelease + "mirror file:///etc\n", "not an https:// URL"},
    {"MirrorWithAUser", kHeader3 + kRelease + "mirror https://me:secret@cdn.example/\n",
     "holds a user, a query or a fragment"},
    {"MirrorWithAQuery", kHeader3 + kRelease + "mirror https://cdn.example/?key=1\n",
     "holds a user, a query or a fragment"},
    {"MirrorWithASpace", kHeader3 + kRelease + "mirror https://cdn.example/a b\n", "Line 4"},
    {"MirrorTwice",
     kHeader3 + kRelease + "mirror https://cdn.example/q\nmirror https://cdn.example/q\n",
     "Line 5 of the manifest: https://cdn.example/q is named twice"},
    {"MirrorUrlHuge",
     kHeader3 + kRelease + "mirror https://cdn.example/" + QByteArray(2100, 'a') + "\n",
     "longer than 2048 bytes"},
    {"SeventeenMirrors",
     [] {
       QByteArray text = kHeader3 + kRelease;
       for (int i = 0; i < 17; ++i)
         text += "mirror https://m" + QByteArray::number(i) + ".example/\n";
       return text;
     }(),
     "Line 20 of the manifest: more than 16 mirrors"},
};

class HostileManifestTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileManifestTest, IsRefusedWithTheReason) {
  try {
    manifest::Manifest::parse(GetParam().text);
    FAIL() << "accepted";
  } catch (const ManifestError& error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().reason), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileManifestTest, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

// What the tool writes, the launcher reads back: in path order, so two
// manifests of one tree are equal and of two trees diff line by line.
TEST(ManifestTest, FormatIsSortedAndReadBack) {
  const QByteArray a = QCryptographicHash::hash("a", QCryptographicHash::Sha256);
  const QByteArray b = QCryptographicHash::hash("b", QCryptographicHash::Sha256);
  const QByteArray text =
      manifest::format({{"b/x y", 2, b}, {"a", 1, a}, {QString::fromUtf8("Ä"), 3, a}});
  EXPECT_EQ(text, kHeader + line(a.toHex(), "1", "a") + line(b.toHex(), "2", "b/x y") +
                      line(a.toHex(), "3", "Ä"));
  const manifest::Manifest parsed = manifest::Manifest::parse(text);
  ASSERT_NE(parsed.find("b/x y"), nullptr);
  EXPECT_EQ(parsed.find("b/x y")->sha256, b);
}

// Format 2 names its release inside the signed text; format 1 names none.
TEST(ManifestTest, ReleaseIsReadAndWrittenWithTheFiles) {
  const manifest::Manifest parsed =
      manifest::Manifest::parse(kHeader2 + kRelease + line(kHexDigest, "5", "Data/a.MPQ"));
  ASSERT_TRUE(parsed.release());
  EXPECT_EQ(parsed.release()->version, 7);
  EXPECT_EQ(parsed.release()->expires,
            QDateTime(QDate(2027, 1, 31), QTime(12, 0), QTimeZone::utc()));
  ASSERT_NE(parsed.find("Data/a.MPQ"), nullptr);
  EXPECT_EQ(parsed.find("Data/a.MPQ")->size, 5);
  EXPECT_FALSE(manifest::Manifest::parse(kHeader).release());
  EXPECT_TRUE(manifest::Manifest::parse(kHeader2 + kRelease).entries().empty());

  const QByteArray digest = QCryptographicHash::hash("a", QCryptographicHash::Sha256);
  // An expiry in another zone is written as the same moment in UTC.
  const manifest::Release release{9223372036854775807,
                                  QDateTime(QDate(2027, 1, 31), QTime(13, 0), QTimeZone(3600))};
  const QByteArray text = manifest::format({{"a", 1, digest}}, release);
  EXPECT_EQ(text, kHeader2 + "release 9223372036854775807\nexpires 2027-01-31T12:00:00Z\n" +
                      line(digest.toHex(), "1", "a"));
  EXPECT_EQ(manifest::Manifest::parse(text).release(), release);
  EXPECT_THROW(manifest::format({}, manifest::Release{0, release.expires}), ManifestError);
}

// Format 3 names, inside the signed text, the mirrors to try in order;
// format 2 and 1 name none.
TEST(ManifestTest, MirrorsAreReadAndWrittenInTheirOrder) {
  const QByteArray digest = QCryptographicHash::hash("a", QCryptographicHash::Sha256);
  const QStringList mirrors = {"https://cdn.example/quorrel/", "https://127.0.0.1:8443"};
  const manifest::Release release{7, QDateTime(QDate(2027, 1, 31), QTime(12, 0), QTimeZone::utc())};
  const QByteArray text = manifest::format({{"a", 1, digest}}, release, mirrors);
  EXPECT_EQ(text, kHeader3 + kRelease + "mirror https://cdn.example/quorrel/\n" +
                      "mirror https://127.0.0.1:8443\n" + line(digest.toHex(), "1", "a"));
  const manifest::Manifest parsed = manifest::Manifest::parse(text);
  EXPECT_EQ(parsed.mirrors(), mirrors);
  EXPECT_EQ(parsed.release(), release);
  ASSERT_NE(parsed.find("a"), nullptr);
  EXPECT_TRUE(manifest::Manifest::parse(kHeader3 + kRelease).mirrors().isEmpty());
  EXPECT_TRUE(manifest::Manifest::parse(kHeader2 + kRelease).mirrors().isEmpty());
  EXPECT_EQ(manifest::format({{"a", 1, digest}}, release),
            kHeader2 + kRelease + line(digest.toHex(), "1", "a"));
  EXPECT_THROW(manifest::format({{"a", 1, digest}}, std::nullopt, mirrors), ManifestError);
  EXPECT_THROW(manifest::format({{"a", 1, digest}}, release, {"http://cdn.example/"}),
               ManifestError);
}

// An object's name is its digest, in the same place below every mirror's base URL.
TEST(ManifestTest, ObjectsAreNamedByTheirDigest) {
  const QByteArray digest = QCryptographicHash::hash("a", QCryptographicHash::Sha256);
  const QString hex = QString::fromLatin1(digest.toHex());
  EXPECT_EQ(manifest::objectPath(digest), "objects/" + hex.left(2) + "/" + hex);
  for (const char* base :
       {"https://cdn.example/q", "https://cdn.example/q/", "https://cdn.example/q//"})
    EXPECT_EQ(manifest::objectUrl(base, digest), "https://cdn.example/q/objects/ca/" + hex);
}

TEST(ManifestTest, FormatRefusesWhatTheLauncherWouldRefuse) {
  const QByteArray digest(32, 'x');
  for (const char* path : {"../up", "/abs", "a\\b", "a\nb"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(manifest::format({{QString::fromUtf8(path), 1, digest}}), ManifestError);
  }
  EXPECT_THROW(manifest::format({{"a", 1, digest}, {"a", 1, digest}}), ManifestError);
  EXPECT_THROW(manifest::format({{"a", -1, digest}}), ManifestError);
}

}  // namespace
}  // namespace quorrel::testing
