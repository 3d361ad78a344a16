// The operator's release command: it signs only release lists that launchers
// read, and refuses every other before anything is published.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <map>

#include "launcher_release.h"
#include "manifest.h"
#include "raw_file.h"
#include "sha256.h"
#include "sshd_server.h"

namespace quorrel::testing {
namespace {

// Package files by their raw paths, which need not be UTF-8.
using Files = std::map<QByteArray, QByteArray>;

// 32 bytes in base64, as `sign-update pubkey` prints a key.
const std::string kNextKey = "bmV4dCBrZXkgb2YgdGhlIG9wZXJhdG9yLCAzMiBieXQ=";

struct ReleaseListCase {
  const char* name;
  Files files;                       // beside the launcher's executable
  std::vector<std::string> options;  // after the web root
  const char* refusal;               // part of the message; null: the list is published
};

// Returns empty bytes when the file cannot be opened, so a missing list reaches the parser as
// empty input instead of ending the test.
QByteArray publishedBytes(const QString& path) {
  QFile in(path);
  return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// Each test gets its own temporary root holding the signing key, the package folder and the web
// root. Nothing is shared between cases, and all of it goes when the fixture is destroyed.
class ReleaseListTest : public ::testing::TestWithParam<ReleaseListCase> {
 protected:
  // release() passes this key's path to the tool, so key generation must succeed first; the ASSERT
  // stops the test before any release is attempted.
  void SetUp() override { ASSERT_EQ(runCommand({QUORREL_SIGN_TOOL, "keygen", key()}).exitCode, 0); }
  std::string key() const { return root_.filePath("update-key.pem").toStdString(); }
  QString package() const { return root_.filePath("package"); }
  QString web() const { return root_.filePath("www"); }

  // The relative path stays bytes all the way to disk, so names such as "a\xff.dll" are written as
  // given rather than converted through QString.
  void put(const QByteArray& relative, const QByteArray& content) const {
    writeRawFile(QFile::encodeName(package()), relative, content);
  }

  // Arguments are key, package, version 1.0.4 and web root, then the case's options. The sh
  // wrapper makes the tool inherit umask 077, so any published file the tool leaves at default
  // permissions would fail the ReadOther check below.
  CommandResult release(const Files& files, const std::vector<std::string>& options) const {
    // Written on every call; listOf adds the same entry so that its list matches what the tool
    // sees.
    put("QuorrelLauncher", "ELF launcher");
    for (const auto& [path, content] : files) put(path, content);
    // As an operator whose umask keeps new files to himself.
    std::vector<std::string> command = {"sh",
                                        "-c",
                                        "umask 077 && exec \"$0\" \"$@\"",
                                        QUORREL_SIGN_TOOL,
                                        "release",
                                        key(),
                                        package().toStdString(),
                                        "1.0.4",
                                        web().toStdString()};
    command.insert(command.end(), options.begin(), options.end());
    // The two-minute limit covers key use and hashing of the package.
    return runCommand(command, {}, std::chrono::seconds(120));
  }

  QTemporaryDir root_;
};

// The list as the tool would write it of `files`, for the launcher's own parser.
QByteArray listOf(Files files, const std::vector<std::string>& options) {
  files["QuorrelLauncher"] = "ELF launcher";
  // The default applies when --days is absent; the tool is assumed to use the same value.
  int days = 30;
  QByteArray nextKey;
  // Options are read as flag and value pairs. For {"--days", "36500", "--next-key", k} this gives
  // days 36500 and the key k; a trailing flag without a value is ignored.
  for (size_t i = 0; i + 1 < options.size(); i += 2) {
    if (options[i] == "--days") days = std::stoi(options[i + 1]);
    if (options[i] == "--next-key") nextKey = QByteArray::fromStdString(options[i + 1]);
  }
  // The expiry comes from the current time, so it may differ from the tool's by a moment. The list
  // is only handed to the parser, never compared byte for byte with the published one.
  QByteArray text = "quorrel-launcher-release 1\nversion 1.0.4\nexpires " +
                    manifest::expiryText(QDateTime::currentDateTimeUtc().addDays(days)).toLatin1() +
                    '\n';
  // A key carrying "\nversion 9.9.9" becomes a second version line here, which the test expects
  // the parser to refuse.
  if (!nextKey.isEmpty()) text += "next-key " + nextKey + '\n';
  // std::map orders entries by raw bytes, so "QuorrelLauncher" sorts before "lib/...". Each line
  // is the hex digest, the size and the path.
  for (const auto& [path, content] : files)
    text +=
        Sha256::of(content).toHex() + ' ' + QByteArray::number(content.size()) + ' ' + path + '\n';
  return text;
}

TEST_P(ReleaseListTest, SignsOnlyWhatLaunchersRead) {
  const ReleaseListCase& given = GetParam();
  const CommandResult published = release(given.files, given.options);
  if (!given.refusal) {
    ASSERT_EQ(published.exitCode, 0) << published.err;
    // The launcher's own parser must accept what was published.
    EXPECT_NO_THROW(LauncherRelease::parse(publishedBytes(web() + "/launcher/release")));
    // Hidden entries and subdirectories are walked too, because every file and folder the web
    // server serves must be readable by others despite the umask.
    QDirIterator walk(web(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
      const QFileInfo published(walk.next());
      EXPECT_TRUE(published.permissions() & QFileDevice::ReadOther)
          << published.filePath().toStdString() << ": the web server could not serve it";
    }
    // A published case skips the refusal checks below.
    return;
  }
  // The tool's rule is the parser's: what it refuses, every launcher would.
  EXPECT_THROW(LauncherRelease::parse(listOf(given.files, given.options)), ManifestError);
  // The exact code 1 separates a refusal from a crash or a timeout.
  EXPECT_EQ(published.exitCode, 1) << published.out;
  EXPECT_NE(published.err.find(given.refusal), std::string::npos) << published.err;
  // The web root must not even exist, which shows the list was checked before anything was
  // created.
  EXPECT_FALSE(QFileInfo::exists(web())) << "published before the list was checked";
}

// Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Lists, ReleaseListTest,
    ::testing::Values(ReleaseListCase{"Package", {{"lib/libQt6Core.so.6", "qt"}}, {}, nullptr},
                      ReleaseListCase{"NamesOutsideAscii",
                                      {{"Größe/ünï cødé.dll", "x"}, {"a.b.c", "y"}},
                                      {"--days", "36500", "--next-key", kNextKey},
                                      nullptr},
                      ReleaseListCase{"ColonInAName",
                                      {{"plugins/a:b.dll", "x"}},
                                      {},
                                      "plugins/a:b.dll: the path holds a colon"},
                      ReleaseListCase{"TabInAName",
                                      {{"plugins/a\tb.dll", "x"}},
                                      {},
                                      "plugins/a\tb.dll: the path holds a control character"},
                      ReleaseListCase{"DeleteInAName",
                                      {{"a\x7f.dll", "x"}},
                                      {},
                                      "a\x7f.dll: the path holds a control character"},
                      ReleaseListCase{
                          "NotUtf8", {{"a\xff.dll", "x"}}, {}, "a\xff.dll: the path is not UTF-8"},
                      ReleaseListCase{"NamesDifferingOnlyInCase",
                                      {{"Qt6Core.dll", "a"}, {"qt6core.dll", "b"}},
                                      {},
                                      "qt6core.dll: differs only in case from Qt6Core.dll"},
                      ReleaseListCase{"DaysBeyondAnyExpiryLaunchersRead",
                                      {},
                                      {"--days", "3000000"},
                                      "3000000: not a number of days from 1 to 36500"},
                      ReleaseListCase{"NextKeyWithALineAfterIt",
                                      {},
                                      {"--next-key", kNextKey + "\nversion 9.9.9"},
                                      "not a public key"}),
    [](const ::testing::TestParamInfo<ReleaseListCase>& info) { return info.param.name; });

// A list longer than launchers read (a package of very many or very long
// paths) is refused, not published for every launcher to refuse.
TEST(ReleaseListSizeTest, ListLargerThanLaunchersReadIsRefused) {
  QTemporaryDir root;
  const QString key = root.filePath("update-key.pem");
  ASSERT_EQ(runCommand({QUORREL_SIGN_TOOL, "keygen", key.toStdString()}).exitCode, 0);
  // 14 folders of 250 letters and names of 250: lines of about 3,800 bytes.
  QString folder = root.filePath("package");
  // Levels alternate between folders of 'd' and of 'e', 250 letters each, so the path below the
  // package is about 3,500 bytes before a file name.
  for (int depth = 0; depth < 14; ++depth) folder += '/' + QString(250, QChar('d' + depth % 2));
  ASSERT_TRUE(QDir().mkpath(folder));
  // Dividing by 3,700, less than a line's length, makes the lines together exceed the limit. For a
  // limit of 1,000,000 bytes this gives 271 files of about 3,800 bytes, near 1,030,000 in all.
  const qint64 lines = LauncherRelease::kMaxBytes / 3700 + 1;
  for (qint64 i = 0; i < lines; ++i) {
    // Numbers padded with 'f' to 250 characters keep every name unique and of equal length.
    QFile file(folder + '/' + QString::number(i).rightJustified(250, 'f'));
    // Opening for writing creates an empty file; only the path's length matters here.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  // The launcher's file is created empty, beside the deep folders.
  QFile launcher(root.filePath("package/QuorrelLauncher"));
  ASSERT_TRUE(launcher.open(QIODevice::WriteOnly));
  const QString web = root.filePath("www");

  // The longer limit allows for walking and hashing the many deep files.
  const CommandResult published =
      runCommand({QUORREL_SIGN_TOOL, "release", key.toStdString(),
                  root.filePath("package").toStdString(), "1.0.4", web.toStdString()},
                 {}, std::chrono::seconds(300));
  EXPECT_EQ(published.exitCode, 1);
  EXPECT_NE(
      published.err.find("larger than " + std::to_string(LauncherRelease::kMaxBytes) + " bytes"),
      std::string::npos)
      << published.err;
  // The oversized list is refused before the web root exists.
  EXPECT_FALSE(QFileInfo::exists(web));
}

}  // namespace
}  // namespace quorrel::testing
