// The package's files as the self-update puts them in place: whichever
// rename a kill cuts, the next start leaves one whole package, old or new.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <map>

#include "exception.h"
#include "package_files.h"
#include "sha256.h"

namespace quorrel::testing {
namespace {

using Folder = std::map<QString, QByteArray>;
using package_files::kNewSuffix;
using package_files::kOldSuffix;
using package_files::Settled;

const QString kMain = QStringLiteral("QuorrelLauncher");
const QByteArray kOldBuild = "old build";
const QByteArray kNewBuild = "new build";

struct PackageFile {
  QString path;
  QByteArray old;  // empty: the installed package lacks it
  QByteArray fresh;
};

const PackageFile kFiles[] = {
    {"libqsshlib.so", "sftp library 1", "sftp library 2"},
    {"plugins/platforms/libqxcb.so", "platform plugin 6.4", "platform plugin 6.8"},
    {"plugins/platforms/libqoffscreen.so", {}, "offscreen plugin 6.8"},
};

Folder oldPackage() {
  Folder files{{kMain, kOldBuild}};
  for (const PackageFile& file : kFiles)
    if (!file.old.isEmpty()) files[file.path] = file.old;
  return files;
}

Folder newPackage() {
  Folder files{{kMain, kNewBuild}};
  for (const PackageFile& file : kFiles) files[file.path] = file.fresh;
  return files;
}

// The renames of a placement after the journal's, in their order: each
// path's old file aside, when it has one, then its new file into place.
std::vector<std::pair<QString, QString>> placementRenames() {
  std::vector<std::pair<QString, QString>> renames;
  for (const PackageFile& file : kFiles) {
    if (!file.old.isEmpty()) renames.emplace_back(file.path, file.path + kOldSuffix);
    renames.emplace_back(file.path + kNewSuffix, file.path);
  }
  return renames;
}

class PackageFilesTest : public ::testing::Test {
 protected:
  QString path(const QString& relative) const { return folder_.filePath(relative); }
  void write(const QString& relative, const QByteArray& content) const {
    QDir().mkpath(QFileInfo(path(relative)).path());
    QFile file(path(relative));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
  }
  // The old package with every new file checked and waiting beside its place.
  void installWithNewFilesWaiting() const {
    for (const auto& [file, content] : oldPackage()) write(file, content);
    for (const PackageFile& file : kFiles) write(file.path + kNewSuffix, file.fresh);
  }
  QStringList paths() const {
    QStringList paths;
    for (const PackageFile& file : kFiles) paths << file.path;
    return paths;
  }
  void place() const {
    package_files::placeNewFiles(folder_.path(), paths(), Sha256::of(kNewBuild));
  }
  Settled settle() const { return package_files::settle(folder_.path(), path(kMain)); }
  Folder files() const {
    Folder files;
    QDirIterator it(folder_.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile file(it.next());
      if (file.open(QIODevice::ReadOnly))
        files[QDir(folder_.path()).relativeFilePath(file.fileName())] = file.readAll();
    }
    return files;
  }
  QTemporaryDir folder_;
};

enum class Expect { Old, OldWithNewFilesWaiting, New };

struct CutCase {
  const char* name;
  int renamesDone;  // -1: the kill came before the journal was whole
  bool mainIsNewBuild;
  Expect expect;
};

// Five renames place the three files, after the journal's. The main
// executable is the new build only once run 2 has put it in place, after
// the last of them; a new build that finds a placement cut short finishes it.
const CutCase kCuts[] = {
    {"WhileTheJournalIsWritten", -1, false, Expect::OldWithNewFilesWaiting},
    {"AfterTheJournal", 0, false, Expect::Old},
    {"WithTheFirstOldFileAside", 1, false, Expect::Old},
    {"WithTheFirstNewFileInPlace", 2, false, Expect::Old},
    {"WithTheSecondOldFileAside", 3, false, Expect::Old},
    {"WithTheSecondNewFileInPlace", 4, false, Expect::Old},
    {"WithEveryFilePlacedBeforeRunTwoReplacedTheExecutable", 5, false, Expect::Old},
    {"WithEveryFilePlacedAndTheNewExecutable", 5, true, Expect::New},
    {"WithTheFirstOldFileAsideAndTheNewExecutable", 1, true, Expect::New},
    {"WithTheSecondOldFileAsideAndTheNewExecutable", 3, true, Expect::New},
};

class CutPlacementTest : public PackageFilesTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutPlacementTest, NextStartLeavesOneWholePackage) {
  const CutCase& c = GetParam();
  installWithNewFilesWaiting();
  place();
  const auto renames = placementRenames();
  ASSERT_EQ(renames.size(), 5u);
  for (auto rename = renames.rbegin(); rename != renames.rend() - std::max(c.renamesDone, 0);
       ++rename) {
    ASSERT_TRUE(QFile::rename(path(rename->second), path(rename->first)));
  }
  if (c.renamesDone < 0) {
    ASSERT_TRUE(QFile::remove(path(package_files::kJournal)));
  }
  if (c.mainIsNewBuild) write(kMain, kNewBuild);

  const Settled settled = settle();
  Folder expected = c.expect == Expect::New ? newPackage() : oldPackage();
  if (c.expect == Expect::OldWithNewFilesWaiting) {
    for (const PackageFile& file : kFiles) expected[file.path + kNewSuffix] = file.fresh;
  }
  EXPECT_EQ(files(), expected);
  EXPECT_EQ(settled, c.renamesDone < 0         ? Settled::Nothing
                     : c.expect == Expect::New ? Settled::Finished
                                               : Settled::RolledBack);
  // A start that is itself cut short settles again, to the same end.
  EXPECT_EQ(settle(), Settled::Nothing);
  EXPECT_EQ(files(), expected);
}

INSTANTIATE_TEST_SUITE_P(Kills, CutPlacementTest, ::testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

// A roll-back cut half-way, each path in a different state, ends as one
// that ran whole.
TEST_F(PackageFilesTest, RollBackCutHalfWayRunsAgainToTheOldPackage) {
  installWithNewFilesWaiting();
  place();
  // The roll-back goes from the last path: the added plugin is gone and the
  // second file's old one is back, the first is still new.
  ASSERT_TRUE(QFile::remove(path(kFiles[2].path)));
  ASSERT_TRUE(QFile::remove(path(kFiles[1].path)));
  ASSERT_TRUE(QFile::rename(path(kFiles[1].path + kOldSuffix), path(kFiles[1].path)));

  EXPECT_EQ(settle(), Settled::RolledBack);
  EXPECT_EQ(files(), oldPackage());
}

// The journal an earlier build wrote names no executable: only the new
// build reads it, and finishes.
TEST_F(PackageFilesTest, JournalOfAnEarlierBuildIsFinished) {
  installWithNewFilesWaiting();
  place();
  write(package_files::kJournal, "libqsshlib.so\nplugins/platforms/libqxcb.so\n");
  write(kMain, kNewBuild);

  EXPECT_EQ(settle(), Settled::Finished);
  Folder expected = newPackage();
  EXPECT_EQ(files(), expected);
}

// A folder of the package that is a link leads to files the update does not
// own: nothing is written, renamed or removed through it.
TEST_F(PackageFilesTest, PathThroughALinkedFolderIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "QFile::link makes a shell shortcut on Windows, and Wine makes no symbolic links";
#endif
  QTemporaryDir elsewhere;
  installWithNewFilesWaiting();
  ASSERT_TRUE(QDir(path("plugins")).removeRecursively());
  QDir().mkpath(elsewhere.filePath("platforms"));
  QFile(elsewhere.filePath("platforms/libqxcb.so")).open(QIODevice::WriteOnly);
  ASSERT_TRUE(QFile::link(elsewhere.path(), path("plugins")));

  try {
    place();
    FAIL() << "placed through a link";
  } catch (const Exception& error) {
    EXPECT_NE(QString::fromUtf8(error.what()).indexOf("passes through the link"), -1)
        << error.what();
  }
  EXPECT_EQ(QDir(elsewhere.filePath("platforms")).entryList(QDir::Files | QDir::Hidden),
            QStringList{"libqxcb.so"});
  EXPECT_FALSE(QFileInfo::exists(path(package_files::kJournal)));
  EXPECT_EQ(settle(), Settled::Nothing);
}

}  // namespace
}  // namespace quorrel::testing
