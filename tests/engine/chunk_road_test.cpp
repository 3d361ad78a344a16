// The chunk road: a file that differs is rebuilt from the chunks its old
// version holds and those the mirrors' packs hold, fetched as ranges of the
// packs. Whatever a mirror does, the game folder ends with the signed
// release's bytes, and a file whose chunks do not come comes whole.
#include <QTemporaryDir>
#include <functional>
#include <numeric>
#include <regex>

#include "ca_bundle.h"
#include "chunk_publisher.h"
#include "engine_harness.h"
#include "https_server.h"
#include "nginx_server.h"
#include "signing_key.h"
#include "test_servers.h"

namespace quorrel::testing {
namespace {

using namespace std::chrono_literals;
using Response = HttpsServer::Response;

const std::string kArchive = "Data/patch.MPQ";
const std::string kChunkListName = chunk_release::kFileName.toStdString();
const std::string kChunkSignatureName = chunk_release::kSignatureFileName.toStdString();

// An archive as games keep them: members of incompressible bytes one after
// another, and a table of where each begins at the end.
using Members = std::vector<std::string>;

Members membersOf(int count, std::uint64_t seed) {
  Members members;
  for (int i = 0; i < count; ++i)
    members.push_back(randomBytes(24 * 1024 + (i * 7919) % (96 * 1024), seed * 1000 + i));
  return members;
}

std::string archiveOf(const Members& members) {
  std::string bytes;
  std::string table = "table";
  for (const std::string& member : members) {
    table += ' ' + std::to_string(bytes.size());
    bytes += member;
  }
  return bytes + table;
}

const Members kOldMembers = membersOf(40, 1);  // about 2.5 MB

struct Change {
  const char* name;
  std::function<Members(Members)> apply;
};

const Change kChanges[] = {
    {"MemberRewrittenAtTheStart",
     [](Members m) {
       m.front() = randomBytes(m.front().size(), 91);
       return m;
     }},
    {"MemberRewrittenInTheMiddle",
     [](Members m) {
       m[20] = randomBytes(m[20].size(), 92);
       return m;
     }},
    {"MemberRewrittenAtTheEnd",
     [](Members m) {
       m.back() = randomBytes(m.back().size(), 93);
       return m;
     }},
    {"BytesInserted",
     [](Members m) {
       m.insert(m.begin() + 17, randomBytes(50 * 1024, 94));
       return m;
     }},
    {"BytesDeleted",
     [](Members m) {
       m.erase(m.begin() + 23);
       return m;
     }},
    {"Grown",
     [](Members m) {
       m.push_back(randomBytes(70 * 1024, 95));
       return m;
     }},
    {"Shrunk",
     [](Members m) {
       m.resize(m.size() - 6);
       return m;
     }},
};

void PrintTo(const Change& change, std::ostream* out) {
  *out << change.name;
}

// Body bytes nginx sent for paths below `folder` ("/packs/"), and how many such GETs.
struct Served {
  std::uint64_t bytes = 0;
  int gets = 0;
};
Served servedBelow(const NginxServer& nginx, const std::string& folder,
                   std::size_t fromRequest = 0) {
  Served served;
  const std::vector<NginxServer::Request> requests = nginx.requests();
  for (std::size_t i = fromRequest; i < requests.size(); ++i) {
    if (requests[i].method != "GET" || requests[i].path.rfind(folder, 0) != 0) continue;
    served.bytes += requests[i].bodyBytes;
    ++served.gets;
  }
  return served;
}

// The release signed with its chunk list, the chunks on the mirrors the
// test names; the real mirror is nginx, a second one a test may spoil on its
// own, and a scripted one that fails as the test wants.
class ChunkRoadTest : public ::testing::Test {
 protected:
  ChunkRoadTest()
      : nginx(mirrorFolder.path().toStdString()), second(secondFolder.path().toStdString()) {
    writeCaBundle({faulty.caFile(), nginx.caFile(), second.caFile()}, bundle());
    engine.config.caFile = QString::fromStdString(bundle().string());
    engine.config.updatePublicKey = updateKey.publicKey();
    engine.start("game", false);
    engine.engine().mirrorStallTimeout = 2s;
  }

  fs::path bundle() const { return engine.path("cas.pem").toStdString(); }
  QString url(const NginxServer& server) const { return QString::fromStdString(server.url()); }
  fs::path mirror() const { return mirrorFolder.path().toStdString(); }
  fs::path secondMirror() const { return secondFolder.path().toStdString(); }

  // Publishes `tree` signed, naming `mirrors`, with its whole objects and
  // its chunks in both nginx mirrors' folders.
  void publish(const Tree& tree, const QStringList& mirrors) {
    fs::remove_all(engine.patchTree);
    fs::create_directories(engine.patchTree);
    const std::string text = serveWithManifest(engine, tree, releaseOf(++release), mirrors);
    engine.serve(kSignatureName, updateKey.signatureFile(text));
    for (const fs::path& folder : {mirror(), secondMirror()}) {
      for (const auto& [path, content] : tree)
        writeBytes(folder / manifest::objectPath(sha256(content)).toStdString(), content);
      chunks = publishChunks(tree, folder, text);
    }
    engine.serve(kChunkListName, chunks.listText);
    engine.serve(kChunkSignatureName, updateKey.signatureFile(chunks.listText));
  }

  void installOld(const Tree& tree) {
    for (const auto& [path, content] : tree) writeBytes(engine.local(path), content);
  }

  void expectGameHolds(const Tree& tree) {
    for (const auto& [path, content] : tree)
      EXPECT_TRUE(readBytes(engine.local(path)) == content) << path << " differs\n" << log();
  }
  void expectNoPartialCopies() {
    for (const auto& entry : fs::recursive_directory_iterator(engine.local("")))
      EXPECT_FALSE(partial_copy::isPartialCopyName(
          QFile::encodeName(QString::fromStdU16String(entry.path().filename().u16string()))))
          << entry.path();
  }
  void expectDone(const std::optional<FlowResult>& result) {
    ASSERT_TRUE(result) << engine.error.toStdString() << "\n" << log();
    EXPECT_EQ(result->end, FlowEnd::Done) << log();
  }
  std::string objectOf(const std::string& content) const {
    return "/" + manifest::objectPath(sha256(content)).toStdString();
  }
  int getsOf(const NginxServer& server, const std::string& path) const {
    int gets = 0;
    for (const NginxServer::Request& request : server.requests())
      gets += request.method == "GET" && request.path == path;
    return gets;
  }
  bool logHas(const QString& text) const { return engine.observer.logHas(text); }
  std::string log() const { return engine.observer.logText(); }

  QTemporaryDir mirrorFolder;
  QTemporaryDir secondFolder;
  HttpsServer faulty;
  NginxServer nginx;
  NginxServer second;
  SigningKey updateKey;
  EngineHarness engine;
  PublishedChunks chunks;
  std::int64_t release = 0;
};

class ChangeTest : public ChunkRoadTest, public ::testing::WithParamInterface<Change> {};

// Only the chunks the old file lacks come, as a few ranges of the packs; the
// file is whole, and the player's log and status say what came from where.
TEST_P(ChangeTest, OnlyTheChunksTheOldFileLacksAreFetched) {
  const std::string oldArchive = archiveOf(kOldMembers);
  const std::string newArchive = archiveOf(GetParam().apply(kOldMembers));
  installOld({{kArchive, oldArchive}});
  const Tree release = {{kArchive, newArchive}, {"WoW.exe", randomBytes(70 * 1024, 3)}};
  publish(release, {url(nginx)});
  int64_t planned = -1;
  engine.observer.onProgress = [&](const FlowProgress& progress) { planned = progress.total(); };

  expectDone(engine.update());
  expectGameHolds(release);
  expectNoPartialCopies();
  EXPECT_TRUE(logHas(QString::fromStdString(kArchive) + " came as chunks")) << log();
  EXPECT_EQ(getsOf(nginx, objectOf(newArchive)), 0) << log();
  const Served packs = servedBelow(nginx, "/packs/");
  // The changed member, the chunks at its edges and the table: a small part of the file.
  EXPECT_LT(packs.bytes, newArchive.size() / 5) << log();
  EXPECT_GT(packs.bytes, 0u);
  // What the bar counts is what came from the packs.
  EXPECT_EQ(planned, std::int64_t(packs.bytes)) << log();
  EXPECT_TRUE(logHas("bytes to download for the")) << log();
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeTest, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

const Tree kNewRelease = {{kArchive, archiveOf(membersOf(40, 2))},
                          {"WoW.exe", randomBytes(70 * 1024, 4)}};

// An index is trusted only with the digest the signed list gives it: the
// file comes whole from the same mirror.
TEST_F(ChunkRoadTest, IndexThatDoesNotMatchItsDigestLeavesTheFileToComeWhole) {
  publish(kNewRelease, {url(nginx)});
  const fs::path index =
      mirror() / chunk_release::indexPath(chunks.indexes.at(kArchive)).toStdString();
  writeBytes(index, withOneByteFlipped(readBytes(index)));

  expectDone(engine.install());
  expectGameHolds(kNewRelease);
  expectNoPartialCopies();
  EXPECT_TRUE(logHas("The chunk index of " + QString::fromStdString(kArchive))) << log();
  EXPECT_EQ(getsOf(nginx, objectOf(kNewRelease.at(kArchive))), 1) << log();
}

// A mirror whose pack holds a wrong chunk is asked for no more chunks; the
// next mirror's ranges make the file.
TEST_F(ChunkRoadTest, WrongChunkFromOneMirrorComesRightFromTheNext) {
  publish(kNewRelease, {url(nginx), url(second)});
  for (const fs::path& pack : chunks.packs)
    writeBytes(mirror() / pack, withOneByteFlipped(readBytes(mirror() / pack)));

  expectDone(engine.install());
  expectGameHolds(kNewRelease);
  expectNoPartialCopies();
  EXPECT_TRUE(logHas("The mirror " + url(nginx) + " sent a chunk of")) << log();
  EXPECT_GT(servedBelow(second, "/packs/").gets, 0) << log();
  EXPECT_EQ(getsOf(nginx, objectOf(kNewRelease.at(kArchive))) +
                getsOf(second, objectOf(kNewRelease.at(kArchive))),
            0)
      << log();
}

// How the mirror lacks what the chunk road needs, and where the file then comes from.
struct Missing {
  const char* name;
  std::function<void(const fs::path& mirror, const PublishedChunks& chunks)> remove;
  bool fromPatchServer;
};

const Missing kMissing[] = {
    {"OnePack",
     [](const fs::path& mirror, const PublishedChunks& chunks) {
       fs::remove(mirror / chunks.packs.back());
     },
     false},
    {"EveryChunk",
     [](const fs::path& mirror, const PublishedChunks&) {
       fs::remove_all(mirror / "packs");
       fs::remove_all(mirror / "indexes");
     },
     false},
    {"EveryObject",
     [](const fs::path& mirror, const PublishedChunks&) {
       for (const char* folder : {"packs", "indexes", "objects"}) fs::remove_all(mirror / folder);
     },
     true},
};

void PrintTo(const Missing& missing, std::ostream* out) {
  *out << missing.name;
}

class MissingChunksTest : public ChunkRoadTest, public ::testing::WithParamInterface<Missing> {};

// A release whose chunks no mirror has comes whole: from the mirror's
// objects, and without them from the patch server.
TEST_P(MissingChunksTest, FileComesWholeFromTheMirrorOrThePatchServer) {
  const Tree release = {{kArchive, archiveOf(membersOf(40, 5))}};
  publish(release, {url(nginx)});
  GetParam().remove(mirror(), chunks);

  expectDone(engine.install());
  expectGameHolds(release);
  expectNoPartialCopies();
  EXPECT_EQ(logHas(QString::fromStdString(kArchive) + " comes from the patch server"),
            GetParam().fromPatchServer)
      << log();
  EXPECT_EQ(getsOf(nginx, objectOf(release.at(kArchive))), 1) << log();
  // Only the patch server's road pauses before its fetch.
  EXPECT_EQ(engine.sleeper.sleeps.size(), GetParam().fromPatchServer ? 1u : 0u);
  EXPECT_TRUE(logHas(QString::fromStdString(kArchive) + " does not come as chunks") ||
              logHas("The chunk index of " + QString::fromStdString(kArchive)))
      << log();
}

INSTANTIATE_TEST_SUITE_P(Mirror, MissingChunksTest, ::testing::ValuesIn(kMissing),
                         [](const auto& info) { return std::string(info.param.name); });

// How a mirror fails the ranges of its packs, and what the log then says.
struct RangeFault {
  const char* name;
  std::function<Response(std::string pack)> answer;
  const char* logged;
};

const RangeFault kRangeFaults[] = {
    // It would send a whole pack for every range of it.
    {"IgnoresRanges", [](std::string pack) { return Response(200, std::move(pack)); },
     "the mirror ignores range requests"},
    {"NotFound", [](std::string) { return Response(404, "gone"); }, "HTTP status 404"},
    // Left for the next mirror while it rests for the time it asks.
    {"Busy", [](std::string) { return Response(503, "busy").header("Retry-After", "30"); },
     "is busy: HTTP status 503; it is asked again in "},
    {"Stall", [](std::string pack) { return Response(200, std::move(pack)).stall(); },
     "The mirror"},
};

void PrintTo(const RangeFault& fault, std::ostream* out) {
  *out << fault.name;
}

class RangeFaultTest : public ChunkRoadTest, public ::testing::WithParamInterface<RangeFault> {};

// A mirror named first that fails the ranges of its packs: the next mirror's
// ranges make the file, and no byte of it comes whole.
TEST_P(RangeFaultTest, NextMirrorServesTheRanges) {
  const Members members = kChanges[1].apply(kOldMembers);
  installOld({{kArchive, archiveOf(kOldMembers)}});
  const Tree release = {{kArchive, archiveOf(members)}};
  publish(release, {QString::fromStdString(faulty.url()), url(nginx)});
  for (const fs::path& pack : chunks.packs)
    faulty.serve("/" + pack.generic_string(), GetParam().answer(readBytes(mirror() / pack)));
  for (const auto& [path, index] : chunks.indexes) {
    const std::string relative = chunk_release::indexPath(index).toStdString();
    faulty.serve("/" + relative, Response(200, readBytes(mirror() / relative)));
  }

  expectDone(engine.update());
  expectGameHolds(release);
  expectNoPartialCopies();
  EXPECT_TRUE(logHas(QString::fromUtf8(GetParam().logged))) << log();
  EXPECT_GT(servedBelow(nginx, "/packs/").gets, 0) << log();
  EXPECT_EQ(servedBelow(nginx, "/objects/").gets, 0) << log();
}

INSTANTIATE_TEST_SUITE_P(Mirror, RangeFaultTest, ::testing::ValuesIn(kRangeFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A mirror that alone holds what a file needs and answers 503 with
// Retry-After is waited out, the wait shown; the file still comes as chunks.
TEST_F(ChunkRoadTest, BusyMirrorIsWaitedOutWhenNoOtherHasTheRange) {
  const Members members = kChanges[1].apply(kOldMembers);
  installOld({{kArchive, archiveOf(kOldMembers)}});
  const Tree release = {{kArchive, archiveOf(members)}};
  publish(release, {QString::fromStdString(faulty.url()), url(nginx)});
  const std::string index = chunk_release::indexPath(chunks.indexes.at(kArchive)).toStdString();
  const std::string indexBytes = readBytes(mirror() / index);
  fs::remove(mirror() / index);
  faulty.serve("/" + index, Response(503, "busy").header("Retry-After", "1"));
  engine.observer.once([this] { return !engine.observer.retries.empty(); },
                       [&] { faulty.serve("/" + index, Response(200, indexBytes)); });

  expectDone(engine.update());
  expectGameHolds(release);
  expectNoPartialCopies();
  EXPECT_TRUE(logHas(QString::fromStdString(kArchive) + " came as chunks")) << log();
  const std::vector<Retry>& retries = engine.observer.retries;
  ASSERT_EQ(retries.size(), 1u) << log();
  EXPECT_EQ(retries[0].cause, RetryCause::MirrorsBusy);
  EXPECT_GE(retries[0].wait, std::chrono::seconds(1));
  EXPECT_LE(retries[0].wait, std::chrono::seconds(2));
  EXPECT_EQ(servedBelow(nginx, "/objects/").gets, 0) << log();
}

// A close in the middle of a file keeps what was written of it; the next
// run goes on from there, and fetches only the chunks after it.
TEST_F(ChunkRoadTest, PartialCopyLeftByACloseIsGoneOnWith) {
  const Tree release = {{kArchive, randomBytes(10 * 1024 * 1024, 6)}};
  publish(release, {url(nginx)});
  engine.speedLimitKiB = 2048;  // the ranges come one at a time, in seconds
  const fs::path copy = copyOf(engine, kArchive);
  engine.observer.once(
      [&] {
        std::error_code error;
        return fs::file_size(copy, error) > 0 && !error;
      },
      [this] { engine.engine().stop(); });
  const std::optional<FlowResult> stopped = engine.install();
  ASSERT_TRUE(stopped) << engine.error.toStdString();
  ASSERT_EQ(stopped->end, FlowEnd::Stopped) << log();
  const std::uint64_t kept = fs::file_size(copy);
  ASSERT_GT(kept, 0u);
  const std::size_t requestsBefore = nginx.requests().size();

  engine.start("game", false);
  engine.speedLimitKiB = 0;
  expectDone(engine.install());
  expectGameHolds(release);
  expectNoPartialCopies();
  EXPECT_TRUE(logHas(QStringLiteral("bytes kept from its partial copy"))) << log();
  EXPECT_FALSE(logHas(QStringLiteral(", 0 bytes kept from its partial copy"))) << log();
  EXPECT_LE(servedBelow(nginx, "/packs/", requestsBefore).bytes,
            release.at(kArchive).size() - kept + kReleaseChunkSizes.maximum)
      << log();
}

// A fresh install of many small files and a large one: their chunks come as
// a few ranges of the packs that hold them side by side, not a request each.
TEST_F(ChunkRoadTest, FreshInstallOfManySmallFilesTakesFewRanges) {
  Tree release = {{kArchive, randomBytes(1024 * 1024, 7)}};
  for (int i = 0; i < 200; ++i)
    release["Interface/AddOns/part" + std::to_string(i) + ".lua"] =
        randomBytes(500 + (i * 37) % 3000, 100 + i);
  publish(release, {url(nginx)});

  expectDone(engine.install());
  expectGameHolds(release);
  expectNoPartialCopies();
  EXPECT_EQ(servedBelow(nginx, "/objects/").gets, 0) << log();
  EXPECT_LE(servedBelow(nginx, "/packs/").gets, 20) << log();
}

#ifdef MAKE_MANIFEST
// Where the launcher reads the releases the operator's tool publishes: at the
// patch server's root, or below the mirror's release folder over HTTPS, with
// the patch server's port closed.
struct ReleaseRoad {
  const char* name;
  bool overHttps;
};

const ReleaseRoad kReleaseRoads[] = {{"PatchServer", false}, {"OverHttps", true}};

void PrintTo(const ReleaseRoad& road, std::ostream* out) {
  *out << road.name;
}

class ToolReleaseTest : public ChunkRoadTest, public ::testing::WithParamInterface<ReleaseRoad> {};

// Two releases as the operator's tool publishes them: the second costs the
// player the chunks it changed, read from the packs the tool added.
TEST_P(ToolReleaseTest, ReleasesOfTheOperatorsToolComeAsChunks) {
  const std::string key = engine.path("update-key.pem").toStdString();
  ASSERT_TRUE(updateKey.writePrivateKey(key));
  // The manifest stays between the releases: the tool names the next one.
  const auto makeRelease = [&](const Tree& tree) {
    for (const auto& [path, content] : tree) engine.serve(path, content);
    const CommandResult made = runCommand({MAKE_MANIFEST, "--mirror", nginx.url(), "--objects",
                                           mirror().string(), engine.patchTree.string(), key});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    engine.server.chownToUser(engine.server.dataDir());
  };
  if (GetParam().overHttps) {
    engine.config.webUrl = url(nginx);
    engine.server.stop();
    engine.start("game", false);
  }
  const Tree first = {{kArchive, archiveOf(kOldMembers)}, {"WoW.exe", randomBytes(9000, 8)}};
  makeRelease(first);
  expectDone(engine.install());
  expectGameHolds(first);
  const std::size_t requestsBefore = nginx.requests().size();

  const Tree second = {{kArchive, archiveOf(kChanges[3].apply(kOldMembers))},
                       {"WoW.exe", first.at("WoW.exe")}};
  makeRelease(second);
  engine.start("game", false);
  expectDone(engine.update());
  expectGameHolds(second);
  expectNoPartialCopies();
  EXPECT_TRUE(logHas(QString::fromStdString(kArchive) + " came as chunks")) << log();
  EXPECT_LT(servedBelow(nginx, "/packs/", requestsBefore).bytes, second.at(kArchive).size() / 10)
      << log();
  EXPECT_EQ(logHas("The release at " + url(nginx) + " names 2 files"), GetParam().overHttps)
      << log();
}

INSTANTIATE_TEST_SUITE_P(Roads, ToolReleaseTest, ::testing::ValuesIn(kReleaseRoads),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace quorrel::testing
