// The release read over HTTPS: a build with an update key reads the signed
// manifest from its web server or its mirrors, compares the files it names
// with the game folder and fetches them from the mirrors, and logs in to
// the patch server only for a file no mirror has, or when no release is
// published there. Busy hosts are waited out, never left for the patch
// server at once.
#include <QLocale>
#include <QTemporaryDir>

#include "ca_bundle.h"
#include "engine_harness.h"
#include "https_server.h"
#include "nginx_server.h"
#include "signing_key.h"
#include "test_servers.h"
#include "web_release.h"

namespace quorrel::testing {
namespace {

using namespace std::chrono_literals;
using Response = HttpsServer::Response;
using Reason = ReleaseRefusal::Reason;

const Tree kRelease = {{"WoW.exe", randomBytes(200 * 1024, 3)},
                       {"Data/patch.MPQ", "patch data"},
                       {"Data/enUS/locale.MPQ", "locale"}};

std::string objectPathOf(const std::string& content) {
  return "/" + manifest::objectPath(sha256(content)).toStdString();
}

// A web server (the real nginx, serving a folder as a launcher's web server
// or a mirror is served), a scripted host that fails as a test wants, and a
// patch server; the launcher trusts both hosts' CAs and checks releases
// with its update key.
class WebReleaseTest : public ::testing::Test {
 protected:
  WebReleaseTest() : nginx(web.path().toStdString()) {
    writeCaBundle({scripted.caFile(), nginx.caFile()}, bundle());
    engine.config.caFile = QString::fromStdString(bundle().string());
    engine.config.updatePublicKey = updateKey.publicKey();
    engine.config.webUrl = nginxUrl();
    engine.start("game", false);
  }

  fs::path bundle() const { return engine.path("cas.pem").toStdString(); }
  QString nginxUrl() const { return QString::fromStdString(nginx.url()); }
  QString scriptedUrl() const { return QString::fromStdString(scripted.url()); }
  fs::path onTheWeb(const QString& relative) const {
    return fs::path(web.path().toStdString()) / relative.toStdString();
  }

  // The objects of `tree` on the web server, and the signed release naming
  // it and `mirrors` (the web server itself when none) below its release folder.
  std::string publishOnTheWeb(const Tree& tree, manifest::Release release = releaseOf(1),
                              QStringList mirrors = {}) {
    for (const auto& [path, content] : tree)
      writeBytes(onTheWeb(QString::fromStdString(objectPathOf(content).substr(1))), content);
    if (mirrors.isEmpty()) mirrors << nginxUrl();
    const std::string text = manifestOf(tree, release, mirrors);
    writeBytes(onTheWeb(web_release::kManifest), text);
    writeBytes(onTheWeb(web_release::kManifestSignature), updateKey.signatureFile(text));
    return text;
  }
  // `tree` on the patch server, with its signed manifest.
  void publishOnThePatchServer(const Tree& tree, manifest::Release release = releaseOf(1)) {
    const std::string text = serveWithManifest(engine, tree, release, {nginxUrl()});
    engine.serve(kSignatureName, updateKey.signatureFile(text));
  }

  void expectGameHolds(const Tree& tree) {
    for (const auto& [path, content] : tree)
      EXPECT_TRUE(fs::exists(engine.local(path)) && readBytes(engine.local(path)) == content)
          << path << " differs";
  }
  bool logHas(const QString& text) const { return engine.observer.logHas(text); }
  std::string log() const { return engine.observer.logText(); }

  QTemporaryDir web;
  HttpsServer scripted;
  NginxServer nginx;
  SigningKey updateKey;
  EngineHarness engine;
};

// With the release on the web server, the patch server's port is closed and
// the install is whole all the same: no SSH connection is ever tried.
TEST_F(WebReleaseTest, ReleaseOverHttpsInstallsWithTheSshPortClosed) {
  publishOnTheWeb(kRelease);
  engine.server.stop();
  const std::optional<FlowResult> result = engine.install();
  ASSERT_TRUE(result) << engine.error.toStdString();
  EXPECT_EQ(result->end, FlowEnd::Done) << log();
  expectGameHolds(kRelease);
  EXPECT_TRUE(logHas("The release at " + nginxUrl() + " names 3 files")) << log();
  EXPECT_FALSE(logHas("Connecting to the patch server")) << log();
  EXPECT_EQ(engine.observer.fileList.size(), 3);

  // The next release finds every file in place, still without the patch server.
  publishOnTheWeb(kRelease, releaseOf(2));
  EXPECT_EQ(engine.update(), (FlowResult{FlowEnd::Done, false})) << log();
}

// The patch server stays closed: what the web release names that no mirror
// has is the one thing worth a login.
TEST_F(WebReleaseTest, FileMissingFromEveryMirrorComesFromThePatchServer) {
  publishOnTheWeb(kRelease);
  fs::remove(onTheWeb(QString::fromStdString(objectPathOf("locale").substr(1))));
  publishOnThePatchServer(kRelease);
  const std::optional<FlowResult> result = engine.install();
  ASSERT_TRUE(result) << engine.error.toStdString();
  EXPECT_EQ(result->end, FlowEnd::Done) << log();
  expectGameHolds(kRelease);
  EXPECT_TRUE(logHas("Data/enUS/locale.MPQ comes from the patch server")) << log();
  EXPECT_TRUE(logHas("Connecting to the patch server for what no mirror delivered")) << log();
  EXPECT_TRUE(logHas("WoW.exe came from the mirror " + nginxUrl())) << log();
}

// Without a release on the web, the flow walks the patch server's tree as
// it always did; so does a build without an update key, which never asks.
TEST_F(WebReleaseTest, NoReleaseOnTheWebMeansThePatchServersRoad) {
  for (const auto& [path, content] : kRelease)
    writeBytes(onTheWeb(QString::fromStdString(objectPathOf(content).substr(1))), content);
  publishOnThePatchServer(kRelease);
  const std::optional<FlowResult> result = engine.install();
  ASSERT_TRUE(result) << engine.error.toStdString();
  EXPECT_EQ(result->end, FlowEnd::Done) << log();
  expectGameHolds(kRelease);
  EXPECT_TRUE(logHas("No release is published at " + nginxUrl())) << log();
  EXPECT_TRUE(logHas("The patch server's manifest names 3 files")) << log();
}

TEST_F(WebReleaseTest, BuildWithoutAnUpdateKeyNeverAsksTheWeb) {
  publishOnTheWeb(kRelease);
  serveWithManifest(engine, kRelease);
  engine.config.updatePublicKey.clear();
  engine.start("game", false);
  const std::optional<FlowResult> result = engine.install();
  ASSERT_TRUE(result) << engine.error.toStdString();
  EXPECT_EQ(result->end, FlowEnd::Done) << log();
  expectGameHolds(kRelease);
  for (const NginxServer::Request& request : nginx.requests())
    EXPECT_EQ(request.path.find("/release/"), std::string::npos) << request.path;
}

// How a release on the web can be unfit to take, and why the flow refuses it.
struct UnfitRelease {
  const char* name;
  Reason reason;
  // What becomes of the signature beside a manifest signed anew.
  std::function<void(const fs::path& signature)> spoil = {};
};

class UnfitWebReleaseTest : public WebReleaseTest,
                            public ::testing::WithParamInterface<UnfitRelease> {};

const UnfitRelease kUnfit[] = {
    // A cache that kept the old signature beside the new manifest.
    {"Stale", Reason::Unsigned, [](const fs::path&) {}},
    {"Unsigned", Reason::Unsigned, [](const fs::path& signature) { fs::remove(signature); }},
    {"RolledBack", Reason::Older},
    {"Expired", Reason::Expired},
};

void PrintTo(const UnfitRelease& unfit, std::ostream* out) {
  *out << unfit.name;
}

// The refused release brings no file. With the patch server down, the flow
// ends refusing it, as a refused release of the patch server does; with the
// patch server up, its own release, checked as ever, is taken instead.
TEST_P(UnfitWebReleaseTest, IsRefusedAndBringsNoFile) {
  const UnfitRelease& unfit = GetParam();
  const fs::path signature = onTheWeb(web_release::kManifestSignature);
  if (unfit.reason == Reason::Older) {
    publishOnTheWeb(kRelease, releaseOf(2));
    ASSERT_TRUE(engine.install());
    engine.start("game-2", false);
    publishOnTheWeb(kRelease, releaseOf(1));
  } else if (unfit.reason == Reason::Expired) {
    publishOnTheWeb(kRelease, releaseOf(1, -1));
  } else {
    const std::string oldSignature = updateKey.signatureFile(publishOnTheWeb({{"old", "old"}}));
    publishOnTheWeb(kRelease);
    writeBytes(signature, oldSignature);
    unfit.spoil(signature);
  }
  engine.server.stop();
  engine.observer.lines.clear();
  const std::optional<FlowResult> refused = engine.install();
  ASSERT_TRUE(refused) << engine.error.toStdString();
  EXPECT_EQ(refused->end, FlowEnd::Untrusted) << log();
  EXPECT_EQ(refused->refusal.reason, unfit.reason) << log();
  for (const auto& [path, content] : kRelease) EXPECT_FALSE(fs::exists(engine.local(path))) << path;

  engine.server.restart();
  publishOnThePatchServer(kRelease, releaseOf(3));
  const std::optional<FlowResult> result = engine.install();
  ASSERT_TRUE(result) << engine.error.toStdString();
  EXPECT_EQ(result->end, FlowEnd::Done) << log();
  expectGameHolds(kRelease);
  EXPECT_TRUE(logHas("The patch server's manifest names 3 files")) << log();
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnfitWebReleaseTest, ::testing::ValuesIn(kUnfit),
                         [](const auto& info) { return std::string(info.param.name); });

// A launcher's web server under the crowd answers 503 with Retry-After: the
// flow waits as long as it asks, spread out, shown as a wait for busy
// servers, and reads the release once it answers; the patch server is
// never asked.
TEST_F(WebReleaseTest, BusyWebServerIsWaitedOutAsItsRetryAfterAsks) {
  const std::string text = publishOnTheWeb(kRelease);
  engine.config.webUrl = scriptedUrl();
  engine.start("game", false);
  const std::string manifestPath = "/" + web_release::kManifest.toStdString();
  scripted.serve(manifestPath, Response(503, "busy").header("Retry-After", "7"));
  engine.sleeper.onSleep = [&] {
    scripted.serve(manifestPath, Response(200, text));
    scripted.serve("/" + web_release::kManifestSignature.toStdString(),
                   Response(200, updateKey.signatureFile(text)));
  };
  engine.server.stop();
  const std::optional<FlowResult> result = engine.install();
  ASSERT_TRUE(result) << engine.error.toStdString();
  EXPECT_EQ(result->end, FlowEnd::Done) << log();
  expectGameHolds(kRelease);
  const std::vector<Retry>& retries = engine.observer.retries;
  ASSERT_EQ(retries.size(), 1u) << log();
  EXPECT_EQ(retries[0].cause, RetryCause::MirrorsBusy);
  EXPECT_GE(retries[0].wait, 7s);
  EXPECT_LE(retries[0].wait, 14s);
  EXPECT_TRUE(logHas("it asks to be left for 7 s")) << log();
  // Asked past every cache on the way: the release changes under its name.
  const std::vector<HttpsServer::Request> asked = scripted.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().headers.count("cache-control") ? asked.front().headers.at("cache-control")
                                                         : std::string(),
            "no-cache");
}

// A mirror that answers 503 with Retry-After is left for the next one
// meanwhile; when it is the only one, its wait is waited out and it serves
// the file: the crowd never reaches the patch server.
TEST_F(WebReleaseTest, BusyMirrorIsLeftForTheNextOneMeanwhile) {
  const std::string object = objectPathOf(kRelease.at("WoW.exe"));
  scripted.serve(object, Response(503, "busy").header("Retry-After", "30"));
  publishOnTheWeb(kRelease, releaseOf(1), {scriptedUrl(), nginxUrl()});
  engine.server.stop();
  const std::optional<FlowResult> result = engine.install();
  ASSERT_TRUE(result) << engine.error.toStdString();
  EXPECT_EQ(result->end, FlowEnd::Done) << log();
  expectGameHolds(kRelease);
  EXPECT_TRUE(engine.observer.retries.empty()) << log();
  EXPECT_TRUE(logHas("The mirror " + scriptedUrl() + " is busy for WoW.exe")) << log();
  EXPECT_TRUE(logHas("WoW.exe came from the mirror " + nginxUrl())) << log();
}

// How a busy mirror names its wait: in seconds, or as the HTTP date until which to leave it.
struct BusyAnswer {
  const char* name;
  std::function<std::string()> retryAfter;
  std::chrono::seconds least, most;  // the wait shown, spread out at random
};

const BusyAnswer kBusyAnswers[] = {
    {"Seconds", [] { return std::string("4"); }, 4s, 8s},
    {"HttpDate",
     [] {
       return QLocale::c()
                  .toString(QDateTime::currentDateTimeUtc().addSecs(30),
                            "ddd, dd MMM yyyy hh:mm:ss")
                  .toStdString() +
              " GMT";
     },
     28s, 60s},
    {"None", [] { return std::string(); }, 5s, 10s},
};

void PrintTo(const BusyAnswer& answer, std::ostream* out) {
  *out << answer.name;
}

class BusyMirrorTest : public WebReleaseTest, public ::testing::WithParamInterface<BusyAnswer> {};

TEST_P(BusyMirrorTest, OnlyMirrorBusyIsWaitedOutNotLeftForThePatchServer) {
  const std::string client = kRelease.at("WoW.exe");
  const std::string object = objectPathOf(client);
  Response busy(503, "busy");
  if (const std::string retryAfter = GetParam().retryAfter(); !retryAfter.empty())
    busy.header("Retry-After", retryAfter);
  scripted.serve(object, busy);
  engine.sleeper.onSleep = [&] { scripted.serve(object, Response(200, client)); };
  const Tree tree = {{"WoW.exe", client}};
  publishOnTheWeb(tree, releaseOf(1), {scriptedUrl()});
  engine.server.stop();
  const std::optional<FlowResult> result = engine.install();
  ASSERT_TRUE(result) << engine.error.toStdString();
  EXPECT_EQ(result->end, FlowEnd::Done) << log();
  expectGameHolds(tree);
  ASSERT_EQ(engine.observer.retries.size(), 1u) << log();
  EXPECT_EQ(engine.observer.retries[0].cause, RetryCause::MirrorsBusy);
  EXPECT_GE(engine.observer.retries[0].wait, GetParam().least) << log();
  EXPECT_LE(engine.observer.retries[0].wait, GetParam().most) << log();
  EXPECT_FALSE(logHas("comes from the patch server")) << log();
}

INSTANTIATE_TEST_SUITE_P(Answers, BusyMirrorTest, ::testing::ValuesIn(kBusyAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorrel::testing
