// The game folder's checked replacement of a file, and the digests of its files.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <optional>

#include "game_folder.h"
#include "io_error.h"
#include "partial_copy.h"

namespace quorrel::testing {
namespace {

const QByteArray kContent = "0123456789abcdefghij";

// Returns the raw 32-byte digest, the form replaceFile takes as the expected digest, not a hex
// string.
QByteArray sha256(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// Seeks before each write so an arrival can place a block at any offset, the way fetched blocks
// land out of order.
void write(TStream& stream, int64_t at, const QByteArray& bytes) {
  stream.setPosition(at);
  stream.write(bytes.constData(), bytes.size());
}

// How the blocks of a fetch arrive; the file must end as kContent to match.
struct ArrivalCase {
  const char* name;
  std::function<void(TStream&)> deliver;
  // True when the delivered bytes equal kContent, so the replacement must succeed; false when
  // replaceFile must throw ContentMismatch and leave the old file.
  bool matches;
};

void PrintTo(const ArrivalCase& arrival, std::ostream* out) {
  *out << arrival.name;
}

// Each case fills all 20 bytes of kContent, split at offset 8 into an 8-byte head and a 12-byte
// tail; OtherBytesOutOfOrder writes 12 'x' bytes at 8 and then the right head, so the length is
// right but the tail is wrong.
const ArrivalCase kArrivals[] = {
    {"InOrder",
     [](TStream& s) {
       write(s, 0, kContent.left(8));
       write(s, 8, kContent.mid(8));
     },
     true},
    {"OutOfOrder",
     [](TStream& s) {
       write(s, 8, kContent.mid(8));
       write(s, 0, kContent.left(8));
     },
     true},
    {"OtherBytes", [](TStream& s) { write(s, 0, QByteArray(kContent.size(), 'x')); }, false},
    {"OtherBytesOutOfOrder",
     [](TStream& s) {
       write(s, 8, QByteArray(kContent.size() - 8, 'x'));
       write(s, 0, kContent.left(8));
     },
     false},
    // A block written again after the hash took it: the file holds the later bytes.
    {"EarlierBlockRewritten",
     [](TStream& s) {
       write(s, 0, kContent);
       // After this the file reads "XY23456789abcdefghij", whose digest differs from kContent's,
       // so a check made only on bytes as they first arrived would pass it.
       write(s, 0, "XY");
     },
     false},
};

// Each test gets its own temporary folder. contentOf returns "<missing>" when the file cannot be
// opened, so a deleted target fails differently from an emptied one.
class CheckedReplaceTest : public ::testing::TestWithParam<ArrivalCase> {
 protected:
  QString file(const QString& name) const { return root_.filePath(name); }
  QByteArray contentOf(const QString& name) const {
    QFile in(file(name));
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("<missing>");
  }
  QTemporaryDir root_;
};

// The target first holds "old", so a refused replacement can be seen to leave the earlier file
// untouched.
TEST_P(CheckedReplaceTest, PutsInPlaceOnlyAFileOfTheExpectedDigest) {
  QFile old(file("a.MPQ"));
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write("old");
  old.close();
  const GameFolder folder(root_.path());
  const auto replace = [&] {
    // No partial-copy source is given, so the fetch starts from scratch and the callback ignores
    // its start offset.
    folder.replaceFile(
        "a.MPQ", kContent.size(), std::nullopt,
        [&](TStream& stream, int64_t) { GetParam().deliver(stream); }, sha256(kContent));
  };
  if (GetParam().matches) {
    replace();
    EXPECT_EQ(contentOf("a.MPQ"), kContent);
  } else {
    EXPECT_THROW(replace(), ContentMismatch);
    EXPECT_EQ(contentOf("a.MPQ"), "old");
  }
  // Hidden files are listed too, so a temporary or partial copy left beside the target would fail
  // here whether the replacement succeeded or threw.
  EXPECT_EQ(QDir(root_.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"a.MPQ"});
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckedReplaceTest, ::testing::ValuesIn(kArrivals),
                         [](const auto& info) { return std::string(info.param.name); });

// A fetch that goes on from a partial copy is checked over the whole file: the
// bytes the copy kept count as much as the new ones. A copy spoilt since an
// earlier run wrote it is refused and discarded, never gone on with again.
TEST(ResumedCheckTest, TheDigestCoversTheBytesThePartialCopyKept) {
  struct Case {
    const char* name;
    QByteArray kept;
    bool matches;
  };
  const Case cases[] = {
      {"KeptIntact", kContent.left(8), true},
      {"KeptSpoilt", "01234X67", false},
  };
  // The same source is written into the record and passed to replaceFile, so the record agrees and
  // the kept copy is taken up again.
  const partial_copy::Source source{kContent.size(), 1700000000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir root;
    const auto put = [&](const QByteArray& name, const QByteArray& content) {
      QFile out(root.filePath(QString::fromLatin1(name)));
      ASSERT_TRUE(out.open(QIODevice::WriteOnly));
      out.write(content);
    };
    put("a.MPQ", "old");
    put(partial_copy::copyName("a.MPQ"), c.kept);
    // The target, the partial copy and its record sit side by side, as an interrupted earlier run
    // would leave them.
    put(partial_copy::recordName("a.MPQ"), partial_copy::recordText(source));
    int64_t startedAt = -1;
    const auto replace = [&] {
      GameFolder(root.path())
          .replaceFile(
              "a.MPQ", kContent.size(), source,
              [&](TStream& stream, int64_t from) {
                // The fetch writes only from its start offset onward; with 8 bytes kept it writes
                // "89abcdefghij" after them.
                startedAt = from;
                write(stream, from, kContent.mid(from));
              },
              sha256(kContent));
    };
    QFile target(root.filePath("a.MPQ"));
    // For KeptSpoilt the file becomes "01234X6789abcdefghij", so the whole-file digest fails even
    // though every fetched byte was right.
    if (c.matches) {
      replace();
      ASSERT_TRUE(target.open(QIODevice::ReadOnly));
      EXPECT_EQ(target.readAll(), kContent);
    } else {
      EXPECT_THROW(replace(), ContentMismatch);
      ASSERT_TRUE(target.open(QIODevice::ReadOnly));
      EXPECT_EQ(target.readAll(), "old");
    }
    // Both kept copies are 8 bytes long, so both fetches start at 8: the spoilt bytes are found
    // only by the final digest, not before fetching.
    EXPECT_EQ(startedAt, c.kept.size());
    // The partial copy and its record are gone after success and after refusal alike.
    EXPECT_EQ(QDir(root.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"a.MPQ"});
  }
}

// A link inside the game folder is read like the file it points to; one that
// leads out of the folder is neither stamped nor read.
TEST(GameFolderDigestTest, ReadsFilesAndLinksInsideButNothingOutside) {
#ifdef _WIN32
  GTEST_SKIP() << "QFile::link makes a shell shortcut on Windows, and Wine makes no symbolic links";
#endif
  QTemporaryDir root;
  QDir().mkpath(root.filePath("game/Data"));
  for (const QString& path : {root.filePath("game/Data/a.MPQ"), root.filePath("outside.txt")}) {
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(kContent);
  }
  ASSERT_TRUE(QFile::link(root.filePath("game/Data/a.MPQ"), root.filePath("game/inside.MPQ")));
  ASSERT_TRUE(QFile::link(root.filePath("outside.txt"), root.filePath("game/outside.MPQ")));
  const GameFolder folder(root.filePath("game"));

  // bytesRead accumulates across calls: two reads of 20 bytes give 40.
  int64_t bytesRead = 0;
  for (const QString& relative : {QString("Data/a.MPQ"), QString("inside.MPQ")}) {
    SCOPED_TRACE(relative.toStdString());
    ASSERT_TRUE(folder.stampOf(relative));
    EXPECT_EQ(folder.stampOf(relative)->size, kContent.size());
    EXPECT_EQ(folder.sha256Of(relative, bytesRead), sha256(kContent));
  }
  EXPECT_EQ(bytesRead, 2 * kContent.size());
  // Neither a link leading outside nor a folder gets a stamp.
  EXPECT_FALSE(folder.stampOf("outside.MPQ"));
  EXPECT_FALSE(folder.stampOf("Data"));
  // A refused read throws without adding to bytesRead, which stays at 40.
  EXPECT_THROW(folder.sha256Of("outside.MPQ", bytesRead), InOutError);
  EXPECT_EQ(bytesRead, 2 * kContent.size());
}

// What a path looks like in a message: the system's own separators.
std::string shown(const QString& path) {
  return QDir::toNativeSeparators(path).toStdString();
}

// What an error says of its place: an InOutError in its cause, after the
// general text of its code.
std::string said(const Exception& error) {
  // An InOutError keeps the place-specific text in cause(), while what() holds only the general
  // text of its code.
  const auto* inOut = dynamic_cast<const InOutError*>(&error);
  return inOut ? inOut->cause() : error.what();
}

void makeFile(const QString& path) {
  QFile out(path);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(kContent);
}

// A replacement refused before anything is fetched, and the message that says why.
struct RefusalCase {
  const char* relative;
  const char* message;  // "%1" stands for the game folder's path
};

class RefusedReplaceTest : public ::testing::TestWithParam<RefusalCase> {};

// The fetch callback must never run: each refusal comes before any byte is fetched.
TEST_P(RefusedReplaceTest, NamesThePlaceAndFetchesNothing) {
  QTemporaryDir root;
  const QString game = root.filePath("game");
  ASSERT_TRUE(QDir().mkpath(game + "/Data"));
  makeFile(game + "/file.txt");
  const GameFolder folder(game);
  bool fetched = false;
  try {
    folder.replaceFile(GetParam().relative, kContent.size(), std::nullopt,
                       [&](TStream&, int64_t) { fetched = true; });
    FAIL() << "replaced";
  } catch (const Exception& error) {
    const std::string expected = shown(QString::fromUtf8(GetParam().message).arg(game));
    // Only the prefix is compared, so the message may go on after the place it names; the empty
    // name only needs to begin "No file name in ".
    EXPECT_EQ(said(error).substr(0, expected.size()), expected) << said(error);
  }
  EXPECT_FALSE(fetched);
  // Refusing "Data" as a target must not remove the existing folder.
  EXPECT_TRUE(QFileInfo(game + "/Data").isDir());
}

INSTANTIATE_TEST_SUITE_P(GameFolder, RefusedReplaceTest,
                         ::testing::Values(RefusalCase{"Data", "%1/Data is a folder"},
                                           RefusalCase{"file.txt/a.MPQ",
                                                       "Cannot open the folder %1/file.txt"},
                                           RefusalCase{"", "No file name in "}));

TEST(RefusedReplaceTest, TheCopysFolderIsNamedAsThePlayersToRemove) {
  QTemporaryDir root;
  // A folder sits where the partial copy of Data/a.MPQ would be written, so the copy cannot be
  // created.
  const QString copy = root.filePath("Data/" + QFile::decodeName(partial_copy::copyName("a.MPQ")));
  ASSERT_TRUE(QDir().mkpath(copy));
  try {
    GameFolder(root.path()).replaceFile("Data/a.MPQ", 1, std::nullopt, [](TStream&, int64_t) {});
    FAIL() << "replaced";
  } catch (const InOutError& error) {
    // what() is the general access text; the path and the way to resolve it are in cause().
    EXPECT_STREQ(error.what(), "File access denied");
    EXPECT_EQ(error.cause(),
              shown(copy) + " is a folder in the place of the launcher's partial copy");
  }
}

TEST(GameFolderTest, AMissingGameFolderIsNamedAndHoldsNoFile) {
  QTemporaryDir root;
  const GameFolder folder(root.filePath("missing"));
  // A file in a missing folder reports size -1 rather than throwing, while reading its digest
  // throws.
  EXPECT_EQ(folder.fileSize("a.MPQ"), -1);
  int64_t bytesRead = 0;
  try {
    folder.sha256Of("a.MPQ", bytesRead);
    FAIL() << "read";
  } catch (const InOutError& error) {
    const std::string expected = "Cannot open the game folder " + shown(root.filePath("missing"));
    EXPECT_EQ(said(error).substr(0, expected.size()), expected) << said(error);
  }
  // freeSpace works on an existing folder but throws for one that does not exist.
  EXPECT_GT(GameFolder(root.path()).freeSpace(), 0);
  EXPECT_THROW(folder.freeSpace(), InOutError);
}

TEST(FolderTrailTest, CreatesWhatIsMissingUsesWhatIsThereAndStopsAtAFile) {
  QTemporaryDir root;
  ASSERT_TRUE(QDir().mkpath(root.filePath("Data/Old")));
  makeFile(root.filePath("Data/file.txt"));
  // The trail starts at the game folder and its depth counts the folders entered below it.
  FolderTrail trail(root.path() + "/");
  trail.enter("Data");
  trail.enter("Old");
  trail.leave();
  // A missing folder is created on entry, so depth is 2: Data and New.
  trail.enter("New");
  EXPECT_EQ(trail.depth(), 2u);
  EXPECT_TRUE(QFileInfo(root.filePath("Data/New")).isDir());
  trail.leave();
  try {
    trail.enter("file.txt");
    FAIL() << "entered a file";
  } catch (const InOutError& error) {
    const std::string expected = "Cannot open the folder " + shown(root.filePath("Data/file.txt"));
    EXPECT_EQ(said(error).substr(0, expected.size()), expected) << said(error);
  }
  // A failed enter leaves the trail where it was, at Data.
  EXPECT_EQ(trail.depth(), 1u);
  trail.leave();
  trail.leave();  // no further than the game folder
  EXPECT_EQ(trail.depth(), 0u);
}

TEST(FolderTrailTest, EntersALinkOnlyWhereItLeadsInside) {
#ifdef _WIN32
  GTEST_SKIP() << "QFile::link makes a shell shortcut on Windows, and Wine makes no symbolic links";
#endif
  QTemporaryDir root;
  ASSERT_TRUE(QDir().mkpath(root.filePath("game/Data")));
  ASSERT_TRUE(QDir().mkpath(root.filePath("outside")));
  ASSERT_TRUE(QFile::link(root.filePath("game/Data"), root.filePath("game/Inside")));
  ASSERT_TRUE(QFile::link(root.filePath("outside"), root.filePath("game/Outside")));
  FolderTrail trail(root.filePath("game"));
  // Inside is a link to game/Data, so Made is created within game/Data.
  trail.enter("Inside");
  trail.enter("Made");
  EXPECT_TRUE(QFileInfo(root.filePath("game/Data/Made")).isDir());
  trail.leave();
  trail.leave();
  try {
    trail.enter("Outside");
    FAIL() << "entered a link outside";
  } catch (const InOutError& error) {
    EXPECT_EQ(said(error), shown(root.filePath("game/Outside")) + " links outside the game folder");
  }
  // Refusing the outside link leaves the trail at the game folder itself.
  EXPECT_EQ(trail.depth(), 0u);
}

TEST(ProtectedFolderTest, RootsHomeAndTheSystemsFoldersButNotAGameFolder) {
  QTemporaryDir root;
  EXPECT_TRUE(isProtectedFolder(QDir::rootPath()));
  EXPECT_TRUE(isProtectedFolder(QDir::homePath()));
#ifdef _WIN32
  const QString system = qEnvironmentVariable("SystemRoot");
  EXPECT_TRUE(isProtectedFolder(system));
  // A lower-cased SystemRoot must also match, so the check is expected to ignore letter case
  // there.
  EXPECT_TRUE(isProtectedFolder(system.toLower() + "/System32"));
#else
  EXPECT_TRUE(isProtectedFolder("/usr"));
  EXPECT_TRUE(isProtectedFolder("/usr/share"));
#endif
  EXPECT_FALSE(isProtectedFolder(root.path()));
  // A path that does not exist is not protected either.
  EXPECT_FALSE(isProtectedFolder(root.filePath("missing")));
}

}  // namespace
}  // namespace quorrel::testing
