// The operator's manifest tool: what it writes is what the launcher reads,
// signed as tools/sign-update signs a build.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <map>
#include <optional>

#include "manifest.h"
#include "raw_file.h"
#include "sshd_server.h"
#include "update_signature.h"

namespace quorrel::testing {
namespace {

QByteArray contentOf(const QString& path) {
  QFile in(path);
  return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// Prints as text when a comparison fails.
std::string textOf(const QString& path) {
  return contentOf(path).toStdString();
}

class ManifestToolTest : public ::testing::Test {
 public:
  QString tree(const QString& relative = {}) const {
    return root_.filePath(relative.isEmpty() ? "tree" : "tree/" + relative);
  }
  void put(const QString& relative, const QByteArray& content) {
    QDir().mkpath(QFileInfo(tree(relative)).path());
    QFile out(tree(relative));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(content);
  }
  // A file named by raw bytes, which need not be UTF-8.
  void putRaw(const QByteArray& relative, const QByteArray& content) {
    writeRawFile(QFile::encodeName(tree()), relative, content);
  }
  void link(const QString& target, const QString& relative) {
    QDir().mkpath(QFileInfo(tree(relative)).path());
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                        QFile::encodeName(tree(relative)).constData()),
              0)
        << relative.toStdString();
  }
  // `prefix` goes before the tool's command, e.g. {"sh", "-c", "umask 077 && exec \"$0\" \"$@\""}.
  CommandResult makeManifest(const QString& key = {}, const std::vector<std::string>& options = {},
                             const std::vector<std::string>& prefix = {}) const {
    std::vector<std::string> command = prefix;
    command.push_back(MAKE_MANIFEST);
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(tree().toStdString());
    if (!key.isEmpty()) command.push_back(key.toStdString());
    return runCommand(command);
  }
  QString newKey() const {
    const QString key = root_.filePath("update-key.pem");
    if (!QFileInfo::exists(key)) {
      EXPECT_EQ(runCommand({QUORREL_SIGN_TOOL, "keygen", key.toStdString()}).exitCode, 0);
    }
    return key;
  }
  QString manifestFile() const { return tree(manifest::kFileName); }
  QString signatureFile() const { return tree(manifest::kSignatureFileName); }

  QTemporaryDir root_;
};

// The files the launcher's walk fetches: hidden ones too, links to files as
// their files, nothing through a link to a folder, and not the manifest and
// its signature at the root.
TEST_F(ManifestToolTest, WritesEveryFileTheLauncherFetches) {
  const std::map<QString, QByteArray> files = {
      {"WoW.exe", "MZ game client"},
      {"Data/with space.MPQ", QByteArray(300000, 'd')},
      {"..more/dots.txt", "leading dots"},
      {QString::fromUtf8("Größe/ünïcødé.txt"), "non-ascii"},
      {"Data/" + manifest::kFileName, "a game file of that name, below the root"},
      {"Empty.MPQ", ""},
  };
  for (const auto& [path, content] : files) put(path, content);
  put(manifest::kFileName, "an old manifest");
  put(manifest::kSignatureFileName, "an old signature");
  ASSERT_TRUE(QFile::link("WoW.exe", tree("linked.exe")));
  ASSERT_TRUE(QFile::link(tree("Data"), tree("LinkedData")));

  const CommandResult made = makeManifest();
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const manifest::Manifest written = manifest::Manifest::parse(contentOf(manifestFile()));
  std::map<QString, QByteArray> expected = files;
  expected["linked.exe"] = files.at("WoW.exe");
  ASSERT_EQ(written.entries().size(), expected.size());
  for (const auto& [path, content] : expected) {
    SCOPED_TRACE(path.toStdString());
    const manifest::Entry* entry = written.find(path);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->size, content.size());
    EXPECT_EQ(entry->sha256, QCryptographicHash::hash(content, QCryptographicHash::Sha256));
  }
  EXPECT_FALSE(QFileInfo::exists(signatureFile())) << "an old signature would not match";

  const std::string first = textOf(manifestFile());
  ASSERT_EQ(makeManifest().exitCode, 0);
  EXPECT_EQ(textOf(manifestFile()), first) << "one tree, one manifest";
  // The folder and the program are arguments, not text of the command: their paths may hold
  // spaces and quotes.
  ASSERT_EQ(runCommand({"sh", "-c", R"(cd "$1" && exec "$2" tree)", "sh",
                        root_.path().toStdString(), MAKE_MANIFEST})
                .exitCode,
            0);
  EXPECT_EQ(textOf(manifestFile()), first) << "a folder named relative to where it runs";
}

// One scheme: Ed25519 signatures are deterministic, so the tool's signature
// is byte for byte the one sign-update makes of the same manifest.
TEST_F(ManifestToolTest, SignsAsSignUpdateDoes) {
  put("WoW.exe", "MZ game client");
  const QString key = root_.filePath("update-key.pem");
  const CommandResult keygen = runCommand({QUORREL_SIGN_TOOL, "keygen", key.toStdString()});
  ASSERT_EQ(keygen.exitCode, 0) << keygen.err;

  const CommandResult made = makeManifest(key);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const QByteArray text = contentOf(manifestFile());
  const QByteArray signature = contentOf(signatureFile());
  EXPECT_NO_THROW(verifyUpdateSignature(QString::fromStdString(keygen.out), text,
                                        QString::fromLatin1(signature), "the manifest"));
  const QString copy = root_.filePath("copy");
  ASSERT_TRUE(QFile::copy(manifestFile(), copy));
  ASSERT_EQ(runCommand({QUORREL_SIGN_TOOL, "sign", key.toStdString(), copy.toStdString()}).exitCode,
            0);
  EXPECT_EQ(textOf(copy + ".sig"), signature.toStdString());
}

// A signed manifest names its release: one above the last the folder holds
// unless the operator names it, trusted for 30 days unless told otherwise.
TEST_F(ManifestToolTest, SignedManifestNamesTheNextReleaseAndItsExpiry) {
  put("WoW.exe", "MZ game client");
  const QString key = root_.filePath("update-key.pem");
  ASSERT_EQ(runCommand({QUORREL_SIGN_TOOL, "keygen", key.toStdString()}).exitCode, 0);
  const auto releaseWritten = [&](const std::vector<std::string>& options,
                                  const QString& withKey) -> std::optional<manifest::Release> {
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const CommandResult made = makeManifest(withKey, options);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    const manifest::Manifest written = manifest::Manifest::parse(contentOf(manifestFile()));
    if (written.release()) {
      const int days = options.size() == 2 && options[0] == "--days" ? std::stoi(options[1]) : 30;
      EXPECT_GE(written.release()->expires, before.addDays(days).addSecs(-1));
      EXPECT_LE(written.release()->expires, QDateTime::currentDateTimeUtc().addDays(days));
      EXPECT_NE(made.out.find("release " + std::to_string(written.release()->version) +
                              ", trusted until "),
                std::string::npos)
          << made.out;
    }
    return written.release();
  };
  EXPECT_FALSE(releaseWritten({}, {})) << "an unsigned manifest stays as older launchers read it";
  EXPECT_EQ(releaseWritten({}, key)->version, 1);
  EXPECT_EQ(releaseWritten({}, key)->version, 2);
  EXPECT_EQ(releaseWritten({"--release", "40"}, key)->version, 40);
  EXPECT_EQ(releaseWritten({"--days", "3"}, key)->version, 41);
  EXPECT_EQ(releaseWritten({"--days", "3"}, {})->version, 42) << "asked for, unsigned";

  put(manifest::kFileName, "quorrel-manifest 2\nrelease x\n");
  const CommandResult unreadable = makeManifest(key);
  EXPECT_EQ(unreadable.exitCode, 1);
  EXPECT_NE(unreadable.err.find("give --release"), std::string::npos) << unreadable.err;
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--release", "0"},
                                              {"--release", "-2"},
                                              {"--release"},
                                              {"--days", "x"},
                                              {"--days", "99999"}}) {
    EXPECT_EQ(makeManifest(key, bad).exitCode, 2) << bad[0];
  }
  EXPECT_EQ(contentOf(manifestFile()), "quorrel-manifest 2\nrelease x\n") << "left as it was";
}

TEST_F(ManifestToolTest, RefusesWhatTheLauncherCouldNotUse) {
  put("WoW.exe", "MZ game client");
  const QString notAKey = root_.filePath("not-a-key.pem");
  QFile(notAKey).open(QIODevice::WriteOnly);
  const CommandResult badKey = makeManifest(notAKey);
  EXPECT_EQ(badKey.exitCode, 1);
  EXPECT_NE(badKey.err.find("is not an Ed25519 private key"), std::string::npos) << badKey.err;
  EXPECT_FALSE(QFileInfo::exists(manifestFile()));

  put("Data/back\\slash.MPQ", "a name the launcher skips");
  const CommandResult badName = makeManifest();
  EXPECT_EQ(badName.exitCode, 1);
  EXPECT_NE(badName.err.find("Data/back\\slash.MPQ: the path holds a backslash"), std::string::npos)
      << badName.err;
  EXPECT_FALSE(QFileInfo::exists(manifestFile()));
}

// The objects a mirror serves: each file once, under its digest, whole; a
// second release adds only what changed and leaves what is there alone.
TEST_F(ManifestToolTest, WritesEachFileOnceAsAnObjectNamedByItsDigest) {
  put("WoW.exe", "MZ client");
  put("Data/a.MPQ", QByteArray(3 << 20, 'a'));
  put("Data/copy.MPQ", "MZ client");  // the same bytes: one object
  const QString objects = root_.filePath("objects-out");
  const CommandResult made =
      makeManifest({}, {"--mirror", "https://cdn.example/q", "--mirror", "https://mirror.example",
                        "--objects", objects.toStdString()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_NE(made.out.find("2 written, 1 there already"), std::string::npos) << made.out;
  const manifest::Manifest written = manifest::Manifest::parse(contentOf(manifestFile()));
  EXPECT_EQ(written.mirrors(), QStringList({"https://cdn.example/q", "https://mirror.example"}));
  ASSERT_TRUE(written.release());
  for (const manifest::Entry& entry : written.entries()) {
    SCOPED_TRACE(entry.path.toStdString());
    EXPECT_EQ(contentOf(objects + "/" + manifest::objectPath(entry.sha256)),
              contentOf(tree(entry.path)));
  }
  const QString clientObject =
      objects + "/" + manifest::objectPath(written.find("WoW.exe")->sha256);
  const QDateTime firstWritten = QFileInfo(clientObject).lastModified();

  put("Data/a.MPQ", "a new patch");
  const CommandResult next = makeManifest({}, {"--objects", objects.toStdString()});
  ASSERT_EQ(next.exitCode, 0) << next.err;
  EXPECT_NE(next.out.find("1 written, 2 there already"), std::string::npos) << next.out;
  EXPECT_EQ(QFileInfo(clientObject).lastModified(), firstWritten);
}

TEST_F(ManifestToolTest, RefusesMirrorsAndObjectsTheLauncherCouldNotUse) {
  put("WoW.exe", "MZ client");
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--mirror", "http://cdn.example/q"},
        {"--mirror", "https://user:pw@cdn.example/"},
        {"--objects", tree("objects").toStdString()}}) {
    SCOPED_TRACE(bad[1]);
    const CommandResult refused = makeManifest({}, bad);
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_FALSE(QFileInfo::exists(manifestFile()));
    EXPECT_FALSE(QFileInfo::exists(tree("objects")));
  }
}

// Every file below `folder`, by its path relative to it.
std::map<QString, QByteArray> filesBelow(const QString& folder) {
  std::map<QString, QByteArray> files;
  QDirIterator walk(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (walk.hasNext()) {
    const QString path = walk.next();
    files[QDir(folder).relativeFilePath(path)] = contentOf(path);
  }
  return files;
}

int modeOf(const QString& path) {
  struct stat facts {};
  return ::lstat(QFile::encodeName(path).constData(), &facts) == 0 ? int(facts.st_mode & 07777)
                                                                   : -1;
}

// A link that leads out of the tree, however it gets there, would publish what
// it leads to: the whole tree is refused, naming the link, and nothing of it
// reaches the objects or a manifest.
struct EscapingLinks {
  const char* name;
  // Makes the links in the tree; `outside` is a folder beside the tree that
  // holds secret.pem.
  std::function<void(ManifestToolTest&, const QString& outside)> make;
  std::vector<std::string> named;  // "<link>: <why>" fragments of the refusal
};

class EscapingLinkTest : public ManifestToolTest,
                         public ::testing::WithParamInterface<EscapingLinks> {};

TEST_P(EscapingLinkTest, RefusesTheTreeAndPublishesNothing) {
  const QString outside = root_.filePath("outside");
  QDir().mkpath(outside);
  const QByteArray secret = "-----BEGIN PRIVATE KEY----- the operator's";
  QFile key(outside + "/secret.pem");
  ASSERT_TRUE(key.open(QIODevice::WriteOnly));
  key.write(secret);
  key.close();
  put("WoW.exe", "MZ game client");
  GetParam().make(*this, outside);
  const QString objects = root_.filePath("objects-out");

  const CommandResult made = makeManifest(newKey(), {"--objects", objects.toStdString()});
  EXPECT_EQ(made.exitCode, 1) << made.out;
  for (const std::string& fragment : GetParam().named)
    EXPECT_NE(made.err.find(fragment), std::string::npos) << fragment << "\n" << made.err;
  EXPECT_FALSE(QFileInfo::exists(manifestFile()));
  EXPECT_FALSE(QFileInfo::exists(signatureFile()));
  EXPECT_EQ(filesBelow(objects), (std::map<QString, QByteArray>{}));
}

const char kLeadsOut[] = ": a link that leads out of the tree";

INSTANTIATE_TEST_SUITE_P(
    Links, EscapingLinkTest,
    ::testing::Values(
        EscapingLinks{"Absolute",
                      [](ManifestToolTest& test, const QString& outside) {
                        test.link(outside + "/secret.pem", "Data/key.txt");
                      },
                      {std::string("Data/key.txt") + kLeadsOut}},
        EscapingLinks{"Relative",
                      [](ManifestToolTest& test, const QString&) {
                        test.link("../../outside/secret.pem", "Data/key.txt");
                      },
                      {std::string("Data/key.txt") + kLeadsOut}},
        EscapingLinks{
            "ThroughALinkInside",
            [](ManifestToolTest& test, const QString& outside) {
              test.link(outside + "/secret.pem", "inner.pem");
              test.link("../inner.pem", "Data/key.txt");
            },
            {std::string("Data/key.txt") + kLeadsOut, std::string("inner.pem") + kLeadsOut}},
        EscapingLinks{"ThroughAFolderLinkOut",
                      [](ManifestToolTest& test, const QString& outside) {
                        test.link(outside, "Out");
                        test.link("../Out/secret.pem", "Data/key.txt");
                      },
                      {std::string("Data/key.txt") + kLeadsOut, std::string("Out") + kLeadsOut}},
        EscapingLinks{"ToTheFolderAboveTheTree",
                      [](ManifestToolTest& test, const QString&) { test.link("../..", "Data/up"); },
                      {std::string("Data/up") + kLeadsOut}},
        EscapingLinks{"Dangling",
                      [](ManifestToolTest& test, const QString&) {
                        test.link("missing.MPQ", "Data/gone.MPQ");
                      },
                      {"Data/gone.MPQ: a link that leads nowhere"}},
        EscapingLinks{"InACircle",
                      [](ManifestToolTest& test, const QString&) {
                        test.link("b", "a");
                        test.link("a", "b");
                      },
                      {"a: a link that leads nowhere", "b: a link that leads nowhere"}}),
    [](const ::testing::TestParamInfo<EscapingLinks>& info) { return info.param.name; });

// A link that stays inside the tree is published as the file it leads to,
// whichever way it is spelled and however the tree itself is named; a link to
// a folder is not walked (the launcher does not follow one), so a circle ends.
TEST_F(ManifestToolTest, PublishesLinksInsideTheTreeAsTheirFiles) {
  put("WoW.exe", "MZ game client");
  put("Data/a.MPQ", "patch A");
  link("../WoW.exe", "Data/up.exe");
  link("Data/up.exe", "chain.exe");
  const QString treeLink = root_.filePath("tree-link");
  ASSERT_EQ(::symlink("tree", QFile::encodeName(treeLink).constData()), 0);
  link(treeLink + "/Data/a.MPQ", "absolute.MPQ");
  link("..", "Data/loop");
  link(".", "self");
  const QString objects = root_.filePath("objects-out");

  const CommandResult made = runCommand({MAKE_MANIFEST, "--objects", objects.toStdString(),
                                         treeLink.toStdString(), newKey().toStdString()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_NE(made.err.find("Data/loop: a link to a folder"), std::string::npos) << made.err;
  const manifest::Manifest written = manifest::Manifest::parse(contentOf(manifestFile()));
  std::map<QString, QByteArray> published;
  for (const manifest::Entry& entry : written.entries())
    published[entry.path] = contentOf(objects + "/" + manifest::objectPath(entry.sha256));
  EXPECT_EQ(published, (std::map<QString, QByteArray>{{"WoW.exe", "MZ game client"},
                                                      {"Data/a.MPQ", "patch A"},
                                                      {"Data/up.exe", "MZ game client"},
                                                      {"chain.exe", "MZ game client"},
                                                      {"absolute.MPQ", "patch A"}}));
}

// The objects folder is refused inside the tree (its objects would be game
// files of the next release) whichever way it is named; nothing is made.
TEST_F(ManifestToolTest, RefusesAnObjectsFolderInsideTheTreeHoweverNamed) {
  put("WoW.exe", "MZ client");
  put("Data/a.MPQ", "patch");
  ASSERT_EQ(::symlink("tree", QFile::encodeName(root_.filePath("tree-link")).constData()), 0);
  ASSERT_EQ(::symlink("tree/Data", QFile::encodeName(root_.filePath("data-link")).constData()), 0);
  QDir().mkpath(root_.filePath("out"));
  // OUT/objects is where the objects go: here it is the tree.
  ASSERT_EQ(::symlink("../tree", QFile::encodeName(root_.filePath("out/objects")).constData()), 0);
  for (const QString& objects :
       {root_.filePath("tree-link/objects"), root_.filePath("data-link"),
        root_.filePath("data-link/new/deeper"), root_.filePath("tree-link/Data/../objects"),
        root_.filePath("out"), root_.filePath("tree-link")}) {
    SCOPED_TRACE(objects.toStdString());
    const CommandResult refused = makeManifest({}, {"--objects", objects.toStdString()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("the objects cannot be written inside"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(QFileInfo::exists(manifestFile()));
  }
  EXPECT_EQ(QDir(tree()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList({"Data", "WoW.exe"}));
  EXPECT_EQ(QDir(tree("Data")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList({"a.MPQ"}));
}

// A full disk is told with what failed and the system's reason, in a file
// system of its own (a small tmpfs in a mount namespace of the tool's own, gone
// when it ends); the manifest is never written before its objects.
TEST_F(ManifestToolTest, FullDiskNamesTheFileAndTheSystemsReason) {
  const QString full = root_.filePath("full");
  QDir().mkpath(full);
  // $1: the folder to mount over, filled when $2 is "fill"; the rest: the tool's command.
  const std::string onFullDisk =
      "mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 77\n"
      "[ \"$2\" != fill ] || head -c 1048576 /dev/zero >\"$1/filler\" 2>/dev/null\n"
      "shift 2\n"
      "exec \"$@\"";
  const auto runOnFullDisk = [&](const QString& folder, const char* fill,
                                 std::vector<std::string> command) {
    std::vector<std::string> wrapped = {
        "unshare",  "--mount", "--propagation",      "private", "sh", "-c",
        onFullDisk, "sh",      folder.toStdString(), fill};
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    return runCommand(wrapped);
  };

  put("WoW.exe", "MZ game client");
  put("Data/big.MPQ", QByteArray(1 << 20, 'b'));
  const CommandResult objects = runOnFullDisk(
      full, "-", {MAKE_MANIFEST, "--objects", full.toStdString(), tree().toStdString()});
  if (objects.exitCode == 77 || objects.err.rfind("unshare:", 0) == 0)
    GTEST_SKIP() << "cannot mount a small file system here (it needs root): " << objects.err;
  EXPECT_EQ(objects.exitCode, 1);
  const QString bigObject = full + "/" +
                            manifest::objectPath(QCryptographicHash::hash(
                                QByteArray(1 << 20, 'b'), QCryptographicHash::Sha256));
  EXPECT_NE(
      objects.err.find("Cannot write " + bigObject.toStdString() + ": No space left on device"),
      std::string::npos)
      << objects.err;
  EXPECT_FALSE(QFileInfo::exists(manifestFile())) << "a manifest naming objects not written";

  const CommandResult manifestItself =
      runOnFullDisk(tree(), "fill", {MAKE_MANIFEST, tree().toStdString()});
  EXPECT_EQ(manifestItself.exitCode, 1);
  EXPECT_NE(manifestItself.err.find("Cannot write " + manifestFile().toStdString() +
                                    ": No space left on device"),
            std::string::npos)
      << manifestItself.err;
}

// nginx serves only what everyone may read: the objects, their folders, the
// manifest and its signature are readable whatever the operator's umask, and
// an object an earlier run left unreadable is made readable.
TEST_F(ManifestToolTest, PublishesFilesEveryoneMayReadWhateverTheUmask) {
  put("WoW.exe", "MZ game client");
  put("Data/a.MPQ", "patch A");
  const QString objects = root_.filePath("www/objects-out");
  const QString earlier =
      objects + "/" +
      manifest::objectPath(QCryptographicHash::hash("patch A", QCryptographicHash::Sha256));
  QDir().mkpath(QFileInfo(earlier).path());
  {
    QFile object(earlier);
    ASSERT_TRUE(object.open(QIODevice::WriteOnly));
    object.write("patch A");
  }
  ASSERT_EQ(::chmod(QFile::encodeName(earlier).constData(), 0600), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(QFileInfo(earlier).path()).constData(), 0700), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(objects + "/objects").constData(), 0700), 0);

  const CommandResult made = makeManifest(newKey(), {"--objects", objects.toStdString()},
                                          {"sh", "-c", "umask 077 && exec \"$0\" \"$@\""});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  std::map<QString, int> modes = {{manifestFile(), modeOf(manifestFile())},
                                  {signatureFile(), modeOf(signatureFile())}};
  QDirIterator walk(objects + "/objects", QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
  modes[objects + "/objects"] = modeOf(objects + "/objects");
  while (walk.hasNext()) {
    const QString path = walk.next();
    modes[path] = modeOf(path);
  }
  for (const char* content : {"MZ game client", "patch A"})
    EXPECT_TRUE(modes.count(
        objects + "/" +
        manifest::objectPath(QCryptographicHash::hash(content, QCryptographicHash::Sha256))));
  for (const auto& [path, mode] : modes) {
    SCOPED_TRACE(path.toStdString());
    EXPECT_EQ(mode, QFileInfo(path).isDir() ? 0755 : 0644);
  }
}

// An object already there is trusted only once its size and digest are
// checked: a damaged one is replaced by a whole new file (renamed into its
// place, so a reader of the old one never sees a half-written one).
struct DamagedObject {
  const char* name;
  std::function<void(const QString& object)> damage;
};

class DamagedObjectTest : public ManifestToolTest,
                          public ::testing::WithParamInterface<DamagedObject> {};

TEST_P(DamagedObjectTest, IsReplacedWhole) {
  const QByteArray patch = QByteArray(100000, 'p');
  put("WoW.exe", "MZ game client");
  put("Data/a.MPQ", patch);
  const QString objects = root_.filePath("objects-out");
  ASSERT_EQ(makeManifest({}, {"--objects", objects.toStdString()}).exitCode, 0);
  const QString object =
      objects + "/" +
      manifest::objectPath(QCryptographicHash::hash(patch, QCryptographicHash::Sha256));
  GetParam().damage(object);
  const QByteArray damaged = contentOf(object);
  const QString held = root_.filePath("held");
  const bool heldOpen =
      QFileInfo(object).isFile() && !QFileInfo(object).isSymLink() &&
      ::link(QFile::encodeName(object).constData(), QFile::encodeName(held).constData()) == 0;

  const CommandResult made = makeManifest({}, {"--objects", objects.toStdString()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_NE(made.out.find("0 written, 1 there already, 1 replaced"), std::string::npos) << made.out;
  EXPECT_EQ(contentOf(object), patch);
  EXPECT_FALSE(QFileInfo(object).isSymLink());
  EXPECT_EQ(modeOf(object), 0644);
  if (heldOpen) {
    EXPECT_EQ(contentOf(held), damaged) << "written into the old object's place";
  }
}

void writeObject(const QString& object, const QByteArray& content) {
  QFile out(object);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
  out.write(content);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, DamagedObjectTest,
    ::testing::Values(
        DamagedObject{"Truncated",
                      [](const QString& object) { ASSERT_TRUE(QFile(object).resize(4096)); }},
        DamagedObject{"SameSizeOtherBytes",
                      [](const QString& object) {
                        QByteArray bytes = contentOf(object);
                        bytes[50000] = 'X';
                        writeObject(object, bytes);
                      }},
        DamagedObject{"Empty", [](const QString& object) { writeObject(object, ""); }},
        DamagedObject{"ALinkToTheRightBytes",
                      [](const QString& object) {
                        const QString elsewhere = object + ".elsewhere";
                        ASSERT_TRUE(QFile::rename(object, elsewhere));
                        ASSERT_TRUE(QFile::link(elsewhere, object));
                      }}),
    [](const ::testing::TestParamInfo<DamagedObject>& info) { return info.param.name; });

// Names that some launcher skips (its own partial copies everywhere, what
// Windows cannot hold) would make every such launcher refuse the release: the
// tree is refused, each such path named with why. Names that merely look alike
// are published.
struct UnholdableName {
  QByteArray create;  // the file made in the tree
  QByteArray named;   // the path the refusal names (a folder's for a file below it)
  const char* why;
};

TEST_F(ManifestToolTest, RefusesNamesSomeLauncherCannotHold) {
  const std::vector<QByteArray> lookAlikes = {"WoW.exe",
                                              "Data/console.txt",
                                              "Data/COM10.txt",
                                              "Interface/aux_x.lua",
                                              ".quorrel-1234-5.part",
                                              ".quorrel-short.part",
                                              "Data/.quorrel-manifest",
                                              "Data/Patch-A.MPQ",
                                              "Data/patch-b.mpq",
                                              "Data/a.b.c"};
  for (const QByteArray& path : lookAlikes) putRaw(path, "bytes of " + path);
  const CommandResult taken = makeManifest();
  ASSERT_EQ(taken.exitCode, 0) << taken.err;
  EXPECT_EQ(manifest::Manifest::parse(contentOf(manifestFile())).entries().size(),
            lookAlikes.size());
  QFile::remove(manifestFile());

  const char kCopy[] = "the launcher keeps its partial copies under such names";
  const char kCase[] = "another name in this folder differs from it only in case";
  const std::vector<UnholdableName> unholdable = {
      {".quorrel-0123456789abcdef0123456789abcdef.part",
       ".quorrel-0123456789abcdef0123456789abcdef.part", kCopy},
      {"Data/.quorrel-0123456789abcdef0123456789abcdef.source",
       "Data/.quorrel-0123456789abcdef0123456789abcdef.source", kCopy},
      {"CON", "CON", "Windows keeps the name CON for a device"},
      {"Interface/aux.lua", "Interface/aux.lua", "Windows keeps the name AUX for a device"},
      {"Interface/LPT1/readme.txt", "Interface/LPT1", "Windows keeps the name LPT1 for a device"},
      {"Data/trail.", "Data/trail.", "Windows drops a dot or space at the end"},
      {"Data/space ", "Data/space ", "Windows drops a dot or space at the end"},
      {"Data/a|b.txt", "Data/a|b.txt", "Windows does not allow \"|\""},
      {"Data/a:b.txt", "Data/a:b.txt", "Windows does not allow \":\""},
      {"Data/Patch.MPQ", "Data/Patch.MPQ", kCase},
      {"Data/patch.mpq", "Data/patch.mpq", kCase},
      {"Sounds/a.wav", "Sounds", kCase},
      {"sounds", "sounds", kCase},
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt", "the path is not UTF-8"},
      {"del\x7f.txt", "del\x7f.txt", "the path holds a control character"},
  };
  for (const UnholdableName& name : unholdable) putRaw(name.create, "game bytes");
  const CommandResult refused = makeManifest();
  EXPECT_EQ(refused.exitCode, 1);
  for (const UnholdableName& name : unholdable)
    EXPECT_NE(refused.err.find(name.named.toStdString() + ": " + name.why), std::string::npos)
        << name.named.toStdString() << "\n"
        << refused.err;
  EXPECT_FALSE(QFileInfo::exists(manifestFile()));
}

}  // namespace
}  // namespace quorrel::testing
