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
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "chunk_codec.h"
#include "chunk_index.h"
#include "chunk_release.h"
#include "manifest.h"
#include "random_bytes.h"
#include "raw_file.h"
#include "sshd_server.h"
#include "update_signature.h"
#include "web_release.h"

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
  QString chunkListFile() const { return tree(chunk_release::kFileName); }
  QString chunkSignatureFile() const { return tree(chunk_release::kSignatureFileName); }
  std::string publicKey() const {
    return runCommand({QUORREL_SIGN_TOOL, "pubkey", newKey().toStdString()}).out;
  }
  manifest::Manifest writtenManifest() const {
    return manifest::Manifest::parse(contentOf(manifestFile()));
  }
  // The chunk list as a launcher reads it: only for the manifest beside it.
  chunk_release::ChunkRelease chunkList() const {
    return chunk_release::ChunkRelease::parse(contentOf(chunkListFile()),
                                              writtenManifest().textSha256());
  }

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

// What mirrors serve is refused inside the tree (its objects, packs and
// indexes would be game files of the next release) whichever way it is named;
// nothing is made.
TEST_F(ManifestToolTest, RefusesAnObjectsFolderInsideTheTreeHoweverNamed) {
  put("WoW.exe", "MZ client");
  put("Data/a.MPQ", "patch");
  ASSERT_EQ(::symlink("tree", QFile::encodeName(root_.filePath("tree-link")).constData()), 0);
  ASSERT_EQ(::symlink("tree/Data", QFile::encodeName(root_.filePath("data-link")).constData()), 0);
  // OUT/objects, OUT/packs and OUT/indexes are where the tool writes: here each is the tree.
  for (const char* folder : {"objects", "packs", "indexes"}) {
    QDir().mkpath(root_.filePath("out-" + QString(folder)));
    ASSERT_EQ(
        ::symlink(
            "../tree",
            QFile::encodeName(root_.filePath("out-" + QString(folder) + "/" + folder)).constData()),
        0);
  }
  for (const QString& objects :
       {root_.filePath("tree-link/objects"), root_.filePath("data-link"),
        root_.filePath("data-link/new/deeper"), root_.filePath("tree-link/Data/../objects"),
        root_.filePath("out-objects"), root_.filePath("out-packs"), root_.filePath("out-indexes"),
        root_.filePath("tree-link")}) {
    SCOPED_TRACE(objects.toStdString());
    const CommandResult refused = makeManifest({}, {"--objects", objects.toStdString()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("the objects, packs and indexes cannot be written inside"),
              std::string::npos)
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

// nginx serves only what everyone may read: the objects, packs, indexes, their
// folders, the manifest, the chunk list and their signatures are readable
// whatever the operator's umask, and an object an earlier run left unreadable
// is made readable.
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
  std::map<QString, int> modes;
  for (const QString& path :
       {manifestFile(), signatureFile(), chunkListFile(), chunkSignatureFile()})
    modes[path] = modeOf(path);
  QDirIterator walk(objects, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
  while (walk.hasNext()) {
    const QString path = walk.next();
    modes[path] = modeOf(path);
  }
  for (const char* content : {"MZ game client", "patch A"})
    EXPECT_TRUE(modes.count(
        objects + "/" +
        manifest::objectPath(QCryptographicHash::hash(content, QCryptographicHash::Sha256))));
  for (const char* folder : {"packs", "indexes"})
    EXPECT_GE(filesBelow(objects + "/" + folder).size(), 1u) << folder;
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

// What make-manifest closes a pack at: packs may be smaller, never larger.
constexpr qint64 kPackTarget = 16 * 1024 * 1024;

bool isPlainFileOfSize(const QString& path, std::uint64_t size) {
  struct stat facts {};
  return ::lstat(QFile::encodeName(path).constData(), &facts) == 0 && S_ISREG(facts.st_mode) &&
         std::uint64_t(facts.st_size) == size;
}

// The index of `entry` that the chunk list names, below `out`, checked against the list.
chunk_index::Index chunkIndexOf(const QString& out, const chunk_release::ChunkRelease& list,
                                const manifest::Entry& entry) {
  const chunk_release::ChunkedFile* file = list.find(entry.path);
  if (!file) {
    ADD_FAILURE() << entry.path.toStdString() << " is not in the chunk list";
    return {};
  }
  const QByteArray bytes = contentOf(out + "/" + chunk_release::indexPath(file->indexSha256));
  EXPECT_EQ(bytes.size(), file->indexSize);
  EXPECT_EQ(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256), file->indexSha256);
  return chunk_index::parse(bytes, entry.size, list.sizes());
}

// The file as a launcher rebuilds it from its index and the packs below `out`, each chunk
// checked against its digest.
QByteArray rebuiltFromChunks(const QString& out, const chunk_index::Index& index) {
  QByteArray bytes;
  for (const chunk_index::Chunk& chunk : index.chunks) {
    const chunk_index::Pack& pack = index.packs[chunk.pack];
    QFile in(out + "/" + chunk_release::packPath(pack.sha256));
    EXPECT_TRUE(isPlainFileOfSize(in.fileName(), pack.size)) << in.fileName().toStdString();
    if (!in.open(QIODevice::ReadOnly) || !in.seek(chunk.offset)) {
      ADD_FAILURE() << "cannot read " << in.fileName().toStdString();
      return {};
    }
    bytes += chunk_codec::restore(in.read(chunk.storedLength), chunk.compressed, chunk.length,
                                  chunk.sha256);
  }
  return bytes;
}

// Every file of the manifest that is not empty comes back byte for byte from the chunk list,
// its index and the packs below `out`; an empty one is not in the list.
void expectEveryFileFromItsChunks(const ManifestToolTest& test, const QString& out) {
  const chunk_release::ChunkRelease list = test.chunkList();
  const manifest::Manifest written = test.writtenManifest();
  qsizetype chunked = 0;
  for (const manifest::Entry& entry : written.entries()) {
    SCOPED_TRACE(entry.path.toStdString());
    if (entry.size == 0) {
      EXPECT_EQ(list.find(entry.path), nullptr);
      continue;
    }
    ++chunked;
    EXPECT_EQ(rebuiltFromChunks(out, chunkIndexOf(out, list, entry)),
              contentOf(test.tree(entry.path)));
  }
  EXPECT_EQ(list.files().size(), size_t(chunked));
}

// A table of rows of a game's data: compressed well.
QByteArray compressibleTable() {
  QByteArray table;
  for (int row = 0; row < 40000; ++row)
    table += "row " + QByteArray::number(row) + " of the spell table, cost " +
             QByteArray::number(row % 97) + "\n";
  return table;
}

QByteArray randomFile(qsizetype size, unsigned seed) {
  return QByteArray::fromStdString(randomBytes(size_t(size), seed));
}

// Every file comes back from its chunks as a launcher fetches them; the list is the manifest's
// and signed with its key; more than a pack of bytes fills several packs, none past the target.
TEST_F(ManifestToolTest, PublishesEveryFileAsChunksInPacks) {
  put("WoW.exe", "MZ game client");
  put("Data/copy.exe", "MZ game client");
  put("Data/small.txt", "a few bytes");
  put("Empty.MPQ", "");
  put("Data/big.MPQ", randomFile(3000000, 1));
  put("Data/huge.MPQ", randomFile(kPackTarget + 1000000, 2));
  put("Data/table.dbc", compressibleTable());
  link("WoW.exe", "linked.exe");
  const QString out = root_.filePath("out");

  const CommandResult made = makeManifest(newKey(), {"--objects", out.toStdString()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  expectEveryFileFromItsChunks(*this, out);
  EXPECT_NO_THROW(verifyUpdateSignature(
      QString::fromStdString(publicKey()), contentOf(chunkListFile()),
      QString::fromLatin1(contentOf(chunkSignatureFile())), "the chunk list"));

  const std::map<QString, QByteArray> packs = filesBelow(out + "/packs");
  EXPECT_EQ(packs.size(), 2u);
  for (const auto& [path, bytes] : packs) {
    SCOPED_TRACE(path.toStdString());
    EXPECT_LE(bytes.size(), kPackTarget);
    EXPECT_EQ("packs/" + path,
              chunk_release::packPath(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256)));
  }
  EXPECT_NE(made.out.find(out.toStdString() + "/packs: 2 packs written"), std::string::npos)
      << made.out;
  const chunk_release::ChunkRelease list = chunkList();
  const manifest::Manifest written = writtenManifest();
  const auto compressedChunks = [&](const QString& path) {
    const chunk_index::Index index = chunkIndexOf(out, list, *written.find(path));
    return std::count_if(index.chunks.begin(), index.chunks.end(),
                         [](const chunk_index::Chunk& chunk) { return chunk.compressed; });
  };
  EXPECT_GT(compressedChunks("Data/table.dbc"), 0);
  EXPECT_EQ(compressedChunks("Data/big.MPQ"), 0) << "random bytes are kept as they are";
}

// A signed release goes below OUT/release too, for launchers that read it over HTTPS: the same
// bytes as the tree's manifest, chunk list and signatures. Without a key nothing goes there: a
// launcher that reads releases over HTTPS takes only signed ones.
TEST_F(ManifestToolTest, PublishesASignedReleaseForTheWeb) {
  put("WoW.exe", "MZ game client");
  const QString out = root_.filePath("out");
  ASSERT_EQ(makeManifest({}, {"--objects", out.toStdString()}).exitCode, 0);
  EXPECT_FALSE(QFileInfo::exists(out + "/" + web_release::kFolder));

  ASSERT_EQ(makeManifest(newKey(), {"--objects", out.toStdString()}).exitCode, 0);
  const std::pair<QString, QString> copies[] = {
      {web_release::kManifest, manifestFile()},
      {web_release::kManifestSignature, signatureFile()},
      {web_release::kChunks, chunkListFile()},
      {web_release::kChunksSignature, chunkSignatureFile()}};
  for (const auto& [published, inTheTree] : copies) {
    SCOPED_TRACE(published.toStdString());
    EXPECT_EQ(contentOf(out + "/" + published), contentOf(inTheTree));
    EXPECT_FALSE(contentOf(inTheTree).isEmpty());
  }
}

nlink_t linkCount(const QString& path) {
  struct stat facts {};
  return ::lstat(QFile::encodeName(path).constData(), &facts) == 0 ? facts.st_nlink : 0;
}

// The next release stores only the chunks that changed, in new packs, and leaves every pack of
// the last release as it was.
TEST_F(ManifestToolTest, ANextReleaseWritesOnlyPacksOfNewChunks) {
  QByteArray big = randomFile(3000000, 3);
  put("WoW.exe", "MZ game client");
  put("Data/big.MPQ", big);
  put("Data/table.dbc", compressibleTable());
  const QString out = root_.filePath("out");
  ASSERT_EQ(makeManifest({}, {"--objects", out.toStdString()}).exitCode, 0);
  const std::map<QString, QByteArray> before = filesBelow(out + "/packs");
  ASSERT_FALSE(before.empty());
  // A second name for each pack: a pack written again would be another file, with one name.
  QDir().mkpath(root_.filePath("held"));
  for (const auto& [path, bytes] : before)
    ASSERT_EQ(
        ::link(QFile::encodeName(out + "/packs/" + path).constData(),
               QFile::encodeName(root_.filePath("held/" + path.section('/', -1))).constData()),
        0)
        << path.toStdString();

  big.replace(big.size() / 2, big.size() / 100, randomFile(big.size() / 100, 4));
  put("Data/big.MPQ", big);
  put("Data/new.MPQ", randomFile(20000, 5));
  const CommandResult next = makeManifest({}, {"--objects", out.toStdString()});
  ASSERT_EQ(next.exitCode, 0) << next.err;
  EXPECT_NE(next.out.find("/packs: 1 packs written"), std::string::npos) << next.out;
  expectEveryFileFromItsChunks(*this, out);

  qint64 newBytes = 0;
  for (const auto& [path, bytes] : filesBelow(out + "/packs")) {
    if (before.count(path)) {
      EXPECT_EQ(bytes, before.at(path)) << path.toStdString();
      EXPECT_EQ(linkCount(out + "/packs/" + path), 2u) << path.toStdString() << " written again";
    } else {
      newBytes += bytes.size();
    }
  }
  EXPECT_GT(newBytes, 0);
  EXPECT_LT(newBytes, big.size() / 10);
}

// A pack of an earlier release that is not there as a plain file of the size its index gives is
// not trusted: its chunks are stored again, and no index names it.
struct DamagedPack {
  const char* name;
  std::function<void(const QString& pack)> damage;
};

void PrintTo(const DamagedPack& pack, std::ostream* out) {
  *out << pack.name;
}

class DamagedPackTest : public ManifestToolTest,
                        public ::testing::WithParamInterface<DamagedPack> {};

TEST_P(DamagedPackTest, IsNotReused) {
  put("WoW.exe", "MZ game client");
  put("Data/a.MPQ", randomFile(200000, 6));
  const QString out = root_.filePath("out");
  ASSERT_EQ(makeManifest({}, {"--objects", out.toStdString()}).exitCode, 0);
  const std::map<QString, QByteArray> packs = filesBelow(out + "/packs");
  ASSERT_EQ(packs.size(), 1u);
  const QString pack = out + "/packs/" + packs.begin()->first;
  GetParam().damage(pack);

  put("Data/b.MPQ", randomFile(50000, 7));
  const CommandResult next = makeManifest({}, {"--objects", out.toStdString()});
  ASSERT_EQ(next.exitCode, 0) << next.err;
  EXPECT_NE(next.err.find(pack.toStdString() + ": missing, or not the size"), std::string::npos)
      << next.err;
  EXPECT_NE(next.out.find("/packs: 1 packs written"), std::string::npos) << next.out;
  EXPECT_NE(next.out.find(" 0 chunks there already"), std::string::npos) << next.out;
  expectEveryFileFromItsChunks(*this, out);
  const chunk_release::ChunkRelease list = chunkList();
  const manifest::Manifest written = writtenManifest();
  for (const manifest::Entry& entry : written.entries())
    for (const chunk_index::Pack& named : chunkIndexOf(out, list, entry).packs)
      EXPECT_NE(out + "/" + chunk_release::packPath(named.sha256), pack)
          << entry.path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Packs, DamagedPackTest,
    ::testing::Values(
        DamagedPack{"Missing", [](const QString& pack) { ASSERT_TRUE(QFile::remove(pack)); }},
        DamagedPack{"Truncated",
                    [](const QString& pack) {
                      ASSERT_TRUE(QFile(pack).resize(QFileInfo(pack).size() - 1));
                    }},
        DamagedPack{"OneByteLonger",
                    [](const QString& pack) { writeObject(pack, contentOf(pack) + 'x'); }},
        DamagedPack{"ALinkToTheRightBytes",
                    [](const QString& pack) {
                      ASSERT_TRUE(QFile::rename(pack, pack + ".elsewhere"));
                      ASSERT_TRUE(QFile::link(pack + ".elsewhere", pack));
                    }}),
    [](const ::testing::TestParamInfo<DamagedPack>& info) { return info.param.name; });

// An index below OUT that cannot be read is named and skipped; the others are still used.
TEST_F(ManifestToolTest, NamesAndSkipsAnIndexItCannotRead) {
  put("WoW.exe", "MZ game client");
  put("Data/a.MPQ", randomFile(100000, 8));
  const QString out = root_.filePath("out");
  ASSERT_EQ(makeManifest({}, {"--objects", out.toStdString()}).exitCode, 0);
  const QByteArray garbage = "quorrel-chunks 1\nnot an index";
  const QString unreadable =
      out + "/" +
      chunk_release::indexPath(QCryptographicHash::hash(garbage, QCryptographicHash::Sha256));
  const QString misnamed = out + "/" + chunk_release::indexPath(QByteArray(32, '\x11'));
  const QString linked = out + "/" + chunk_release::indexPath(QByteArray(32, '\x22'));
  for (const QString& index : {unreadable, misnamed}) {
    QDir().mkpath(QFileInfo(index).path());
    writeObject(index, garbage);
  }
  QDir().mkpath(QFileInfo(linked).path());
  ASSERT_TRUE(QFile::link(unreadable, linked));

  const CommandResult next = makeManifest({}, {"--objects", out.toStdString()});
  ASSERT_EQ(next.exitCode, 0) << next.err;
  for (const auto& [index, why] :
       std::map<QString, std::string>{{unreadable, "The chunk index"},
                                      {misnamed, "its bytes are not those its name promises"},
                                      {linked, "a link, which is not followed"}})
    EXPECT_NE(next.err.find(index.toStdString() + ": " + why), std::string::npos) << next.err;
  EXPECT_NE(next.out.find("/packs: 0 packs written"), std::string::npos) << next.out;
  expectEveryFileFromItsChunks(*this, out);
}

// The chunk list and its signature belong to the manifest beside them: a run that writes no
// list, or signs none, removes the old one. Neither is ever a game file of the tree.
struct ChunkListRun {
  const char* name;
  bool objects;
  bool key;
};

void PrintTo(const ChunkListRun& run, std::ostream* out) {
  *out << run.name;
}

class ChunkListRunTest : public ManifestToolTest,
                         public ::testing::WithParamInterface<ChunkListRun> {};

TEST_P(ChunkListRunTest, LeavesNoListOfAnotherManifest) {
  put("WoW.exe", "MZ game client");
  put("Data/" + chunk_release::kFileName, "a game file of that name, below the root");
  const QString out = root_.filePath("out");
  ASSERT_EQ(makeManifest(newKey(), {"--objects", out.toStdString()}).exitCode, 0);
  ASSERT_TRUE(QFileInfo::exists(chunkListFile()));
  ASSERT_TRUE(QFileInfo::exists(chunkSignatureFile()));

  const ChunkListRun& run = GetParam();
  const CommandResult made =
      makeManifest(run.key ? newKey() : QString(),
                   run.objects ? std::vector<std::string>{"--objects", out.toStdString()}
                               : std::vector<std::string>{});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  std::set<QString> published;
  const manifest::Manifest written = writtenManifest();
  for (const manifest::Entry& entry : written.entries()) published.insert(entry.path);
  EXPECT_EQ(published, (std::set<QString>{"WoW.exe", "Data/" + chunk_release::kFileName}));
  EXPECT_EQ(QFileInfo::exists(chunkListFile()), run.objects);
  EXPECT_EQ(QFileInfo::exists(chunkSignatureFile()), run.objects && run.key);
  if (run.objects) {
    EXPECT_NO_THROW(chunkList()) << "the list names the new manifest";
  } else {
    EXPECT_NE(made.err.find("removed the old chunk list"), std::string::npos) << made.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, ChunkListRunTest,
                         ::testing::Values(ChunkListRun{"ObjectsAndKey", true, true},
                                           ChunkListRun{"ObjectsWithoutKey", true, false},
                                           ChunkListRun{"KeyWithoutObjects", false, true},
                                           ChunkListRun{"NeitherObjectsNorKey", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorrel::testing
