// The list of the package's files in the launcher's folder, which the
// self-update extends before it writes a release's files and the Windows
// uninstaller reads.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "exception.h"
#include "package_list.h"

namespace quorrel::testing {
namespace {

// The list as the installer writes it: UTF-16LE after its byte order mark.
QByteArray listText(const QString& lines) {
  QByteArray text = QByteArrayLiteral("\xFF\xFE");
  for (const QChar c : lines) {
    text += static_cast<char>(c.unicode() & 0xFF);
    text += static_cast<char>(c.unicode() >> 8);
  }
  return text;
}

std::vector<manifest::Entry> release(const QStringList& paths) {
  std::vector<manifest::Entry> files;
  for (const QString& path : paths) files.push_back({.path = path, .size = 0, .sha256 = {}});
  return files;
}

class PackageListTest : public ::testing::Test {
 protected:
  QString folder() const { return folder_.path(); }
  QString listFile() const { return folder_.filePath(package_list::kFileName); }
  void writeFile(const QString& file, const QByteArray& text) const {
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    ASSERT_EQ(out.write(text), text.size());
  }
  static QByteArray contentOf(const QString& file) {
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
  }
  // What add() says when it refuses the list.
  QString refusal() const {
    try {
      package_list::add(folder(), release({QStringLiteral("qsshlib.dll")}));
    } catch (const Exception& error) {
      return QString::fromUtf8(error.what());
    }
    return {};
  }

  QTemporaryDir folder_;
};

TEST_F(PackageListTest, AddsTheReleasesNewPathsToTheInstallersListInItsForm) {
  writeFile(listFile(), listText(QStringLiteral("QuorrelLauncher.exe\nplatforms/qwindows.dll\n")));
  package_list::add(
      folder(),
      release({QStringLiteral("QuorrelLauncher.exe"), QStringLiteral("qsshlib.dll"),
               QStringLiteral("Platforms/QWindows.dll"), QStringLiteral("données/ü.dll")}));
  const QByteArray expected = listText(
      QStringLiteral("QuorrelLauncher.exe\nplatforms/qwindows.dll\nqsshlib.dll\ndonnées/ü.dll\n"));
  EXPECT_EQ(contentOf(listFile()), expected);

  // The list keeps every path a release ever named: the files of an earlier one stay listed.
  package_list::add(folder(), release({QStringLiteral("QuorrelLauncher.exe")}));
  EXPECT_EQ(contentOf(listFile()), expected);
  EXPECT_EQ(QDir(folder()).entryList(QDir::Files), QStringList{package_list::kFileName});
}

TEST_F(PackageListTest, FolderWithoutAListGetsNone) {
  package_list::add(folder(), release({QStringLiteral("QuorrelLauncher.exe")}));
  EXPECT_TRUE(QDir(folder()).isEmpty());
}

// Neither read nor written through: the file it leads to is not the launcher's.
TEST_F(PackageListTest, LinkAtTheListsNameIsRefused) {
#ifdef Q_OS_WIN
  GTEST_SKIP() << "QFile::link makes a shell shortcut on Windows, and Wine makes no symbolic links";
#endif
  const QString elsewhere = folder_.filePath(QStringLiteral("elsewhere"));
  const QByteArray text = listText(QStringLiteral("QuorrelLauncher.exe\n"));
  writeFile(elsewhere, text);
  ASSERT_TRUE(QFile::link(elsewhere, listFile()));
  EXPECT_TRUE(refusal().contains(QStringLiteral("not a plain file"))) << refusal().toStdString();
  EXPECT_EQ(contentOf(elsewhere), text);
}

struct UnreadableCase {
  const char* name;
  QByteArray text;
  const char* reason;
};

class UnreadablePackageListTest : public PackageListTest,
                                  public ::testing::WithParamInterface<UnreadableCase> {};

// A release is never written beside a list that would not name its files.
TEST_P(UnreadablePackageListTest, RefusesTheUpdateAndKeepsTheList) {
  writeFile(listFile(), GetParam().text);
  const QString reason = refusal();
  EXPECT_TRUE(reason.contains(QString::fromUtf8(GetParam().reason))) << reason.toStdString();
  EXPECT_EQ(contentOf(listFile()), GetParam().text);
}

const UnreadableCase kUnreadableCases[] = {
    {"Utf8", QByteArrayLiteral("QuorrelLauncher.exe\n"), "not UTF-16LE text"},
    {"OddLength", listText(QStringLiteral("QuorrelLauncher.exe\n")) + 'x', "not UTF-16LE text"},
    {"LargerThanTheBound", listText(QString(package_list::kMaxBytes / 2, QLatin1Char('a'))),
     "not a plain file of at most 1048576 bytes"},
};

INSTANTIATE_TEST_SUITE_P(Lists, UnreadablePackageListTest, ::testing::ValuesIn(kUnreadableCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorrel::testing
