#include "sync_engine.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>
#include <algorithm>
#include <optional>

#include "fetcher.h"
#include "file_list.h"
#include "game_folder.h"
#include "hash_cache.h"
#include "io_error.h"
#include "patch_connection.h"
#include "release_tree.h"
#include "server_manifest.h"
#include "sync_plan.h"

namespace quorrel {

// The digest cache's bound on the files it may hold counts on the walk's.
static_assert(WalkLimits{}.entriesInAll <= HashCache::kMostFiles);

namespace {

// How many times the places that publish a release over HTTPS are asked
// while every one that answers is busy, before the patch server is.
constexpr size_t kWebReleaseRounds = 4;

// Whether anything is in `folder` but the partial copies of earlier fetches,
// which are the launcher's own.
bool holdsFiles(const QString& folder) {
  const QStringList entries =
      QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  return std::any_of(entries.begin(), entries.end(), [](const QString& name) {
    return !partial_copy::isPartialCopyName(QFile::encodeName(name));
  });
}

}  // namespace

// The flow under way, on the game folder that was chosen when it started.
struct SyncEngine::Flow {
  Flow(Request request, Clock& clock) : request(std::move(request)), progress(clock) {}
  Request request;
  // Never 0, which names no flow.
  std::uint64_t id = QRandomGenerator::system()->generate64() | 1;
  bool stopping = false;
  FlowProgress progress;
  std::unique_ptr<MirrorClient> mirrorClient;
  std::unique_ptr<PatchConnection> connection;
  // The tree of the release read over HTTPS, or else the walk of the patch
  // server's.
  std::optional<ReleaseTree> releaseTree;
  std::optional<TreeWalk> walk;
  const QStringList& fileList() const {
    return releaseTree ? releaseTree->fileList() : walk->fileList();
  }
  const QStringList& folders() const {
    return releaseTree ? releaseTree->folders() : walk->folders();
  }
  std::optional<manifest::Manifest> manifest;
  std::optional<chunk_release::ChunkRelease> chunks;
  std::optional<HashCache> hashes;
  std::optional<ReleaseRefusal> refusal;
  std::optional<ReleaseRefusal> webRefusal;  // the first release over HTTPS refused
};

// The patch server, reached only when a file needs it: a flow that read its
// release over HTTPS logs in only for what no mirror delivered.
class SyncEngine::PatchServerOnDemand : public FileSource {
 public:
  explicit PatchServerOnDemand(SyncEngine& engine) : engine_(engine) {}
  std::optional<partial_copy::Source> version(const QString& remotePath) override {
    return connected().version(remotePath);
  }
  void fetch(const QString& remotePath, TStream& into, int64_t from) override {
    connected().fetch(remotePath, into, from);
  }
  bool lostConnection(const std::exception& error) const override {
    const Flow& flow = *engine_.flow_;
    return flow.connection && flow.connection->lostConnection(error);
  }
  void reconnect() override {
    if (!engine_.flow_->connection) return connect();
    engine_.flow_->connection->reconnect();
  }

 private:
  PatchConnection& connected() {
    if (!engine_.flow_->connection) connect();
    return *engine_.flow_->connection;
  }
  void connect() {
    Flow& flow = *engine_.flow_;
    engine_.observer_.log(
        QStringLiteral("Connecting to the patch server for what no mirror delivered"));
    flow.connection = std::make_unique<PatchConnection>(
        engine_.config_, flow.request.speedLimitKiB, engine_.services_.library, engine_.observer_);
    if (flow.stopping) throw FlowStopping();
    engine_.connectWaitingOutACrowd();
  }

  SyncEngine& engine_;
};

SyncEngine::SyncEngine(const LauncherConfig& config, EngineServices services,
                       SyncObserver& observer)
    : config_(config),
      services_(std::move(services)),
      observer_(observer),
      noFlow_(services_.clock) {}

SyncEngine::~SyncEngine() = default;

FlowResult SyncEngine::run(const Request& request) {
  if (running_) throw std::logic_error("a flow is under way already");
  flow_ = std::make_unique<Flow>(request, services_.clock);
  running_ = true;
  // The web connections end with the flow; the request and its counts stay to be shown.
  struct EndFlow {
    bool& running;
    std::unique_ptr<MirrorClient>& mirrorClient;
    ~EndFlow() {
      mirrorClient.reset();
      running = false;
    }
  } endFlow{running_, flow_->mirrorClient};
  return runFlow();
}

void SyncEngine::stop() {
  if (!running_) return;
  flow_->stopping = true;
  if (flow_->connection) flow_->connection->abort();
}

const SyncEngine::Request& SyncEngine::request() const {
  return flow_ ? flow_->request : noRequest_;
}

const FlowProgress& SyncEngine::progress() const {
  return flow_ ? flow_->progress : noFlow_;
}

const TreeWalk* SyncEngine::walk() const {
  return running_ && flow_->walk ? &*flow_->walk : nullptr;
}

// A flow never writes into the root, the home folder or a system folder, nor
// fetches for a folder it cannot write, and an install asks before it writes
// into a folder that already holds files.
FlowResult SyncEngine::runFlow() {
  Flow& flow = *flow_;
  const Request& request = flow.request;
  if (isProtectedFolder(request.gameFolder)) return {FlowEnd::ProtectedFolder};
  if (!isWritableFolder(request.gameFolder)) return {FlowEnd::UnwritableFolder};
  if (request.kind == FlowKind::Install && holdsFiles(request.gameFolder) &&
      !observer_.mayInstallInto(request.gameFolder))
    return {FlowEnd::InstallDeclined};
  if (flow.stopping) return {FlowEnd::Stopped};  // closed while the player was asked
  const std::optional<GameFolderLock> lock = GameFolderLock::take(request.gameFolder);
  if (!lock) return {FlowEnd::FolderBusy};
  observer_.connecting(request.kind);
  observer_.yield();
  flow.mirrorClient = makeMirrorClient();
  readWebRelease();
  if (flow.stopping) return {FlowEnd::Stopped};
  if (!flow.releaseTree && !connectAndWalk()) {
    if (flow.stopping) return {FlowEnd::Stopped};
    if (flow.refusal) return {.end = FlowEnd::Untrusted, .refusal = *flow.refusal};
    if (flow.webRefusal) return {.end = FlowEnd::Untrusted, .refusal = *flow.webRefusal};
    return {FlowEnd::NoConnection};
  }
  removeStalePartialCopies();
  observer_.walked(request.kind, flow.fileList());

  struct SaveHashes {
    std::optional<HashCache>& hashes;
    SyncObserver& observer;
    // The cache only saves time: one that cannot be written is logged, and
    // the flow ends as it would have.
    ~SaveHashes() {
      if (!hashes) return;
      try {
        hashes->save();
      } catch (const Exception& error) {
        observer.log(QString::fromUtf8(error.what()));
      }
    }
  } saveHashes{flow.hashes, observer_};
  return fetchAll();
}

// Connects and walks the tree, then reads the manifest; a failure is logged
// and the flow goes no further. The listing is tried even after a failed
// connect, so that its error reaches the log as well. A library that cannot
// be loaded is a failure to connect like any other.
bool SyncEngine::connectAndWalk() {
  Flow& flow = *flow_;
  bool ok = true;
  auto attempt = [&](const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& error) {
      ok = false;
      if (!flow.stopping) logFailure(observer_, error);
    }
  };
  attempt([&] {
    flow.connection = std::make_unique<PatchConnection>(config_, flow.request.speedLimitKiB,
                                                        services_.library, observer_);
  });
  if (!flow.connection || flow.stopping) return false;
  attempt([&] { connectWaitingOutACrowd(); });
  if (flow.stopping) return false;
  // The walk lists through the session the connect left: a connection a
  // crowd turned away is replaced by a new session.
  flow.walk.emplace(flow.connection->session(), flow.request.gameFolder, flow.request.remoteRoot,
                    walkLimits, services_.clock, observer_, flow.request.kind,
                    [&flow] { return flow.stopping; });
  attempt([&] { flow.walk->walk(); });
  if (ok && !flow.stopping) {
    try {
      readRelease();
    } catch (const ReleaseRefused& refused) {
      ok = false;
      flow.refusal = refused.refusal();
      logFailure(observer_, refused);
    } catch (const ManifestError& unreadable) {
      ok = false;
      flow.refusal = ReleaseRefusal{.reason = ReleaseRefusal::Reason::Unreadable};
      logFailure(observer_, unreadable);
    } catch (const std::exception& error) {
      ok = false;
      if (!flow.stopping) logFailure(observer_, error);
    }
  }
  return ok && !flow.stopping;
}

// A server that turns the first connection away before it greets is busy,
// not down: OpenSSH does so to connections beyond its MaxStartups while many
// clients connect at once, as on patch day. That connection is tried again
// after the waits of a lost one, spread out; the wait is shown, and a close
// ends it.
void SyncEngine::connectWaitingOutACrowd() {
  Flow& flow = *flow_;
  for (size_t retry = 0;; ++retry) {
    try {
      if (retry == 0)
        flow.connection->connect();
      else
        flow.connection->reconnect();
      return;
    } catch (const std::exception& error) {
      if (flow.stopping || retry + 1 == Fetcher::kTries || !flow.connection->turnedAway(error))
        throw;
      logFailure(observer_, error);
    }
    if (!waitBeforeTry(
            observer_, services_.sleeper, [&flow] { return flow.stopping; },
            RetryCause::PatchServerBusy, retry + 2, Fetcher::kTries,
            spreadOut(Fetcher::kRetryWaits[retry])))
      return;
  }
}

// The manifest, and the release it names, as far as this launcher trusts
// them; ManifestError (ReleaseRefused) when it does not.
void SyncEngine::readRelease() {
  Flow& flow = *flow_;
  UpdateKeys keys(services_.stateFolder, config_.updatePublicKey);
  const ReleasePlace place = patchServerRelease(flow.connection->session(), flow.request.remoteRoot,
                                                flow.walk->manifest());
  flow.manifest = readManifest(place, keys);
  ReleaseState releases(services_.stateFolder);
  const ReleaseCheck check{flow.manifest,           keys.enabled(),
                           flow.walk->fileList(),   flow.walk->skipped(),
                           flow.request.remoteRoot, QDateTime::currentDateTimeUtc()};
  check.accept(releases, releaseServer(), observer_);
  if (!flow.manifest) return;
  flow.hashes.emplace(services_.stateFolder, flow.request.gameFolder);
  observer_.log(QStringLiteral("The patch server's manifest names %1 files")
                    .arg(flow.manifest->entries().size()));
  readChunkRelease(place, keys);
}

// Where the releases this launcher accepted are recorded: one record for
// the patch tree, whichever road brought its release, so that neither road
// can take a player back below what the other brought.
QString SyncEngine::releaseServer() const {
  return QStringLiteral("%1:%2 %3")
      .arg(config_.patchHost)
      .arg(config_.patchPort)
      .arg(flow_->request.remoteRoot);
}

// The chunk list only saves bytes: one that cannot be read or trusted is
// logged, and its files come whole.
void SyncEngine::readChunkRelease(const ReleasePlace& place, UpdateKeys& keys) {
  Flow& flow = *flow_;
  try {
    flow.chunks = quorrel::readChunkRelease(place, keys, *flow.manifest);
  } catch (const ManifestError& error) {
    observer_.log(QString::fromUtf8(error.what()) + QStringLiteral("; files come whole"));
  } catch (const HttpError& error) {
    observer_.log(QString::fromUtf8(error.what()) + QStringLiteral("; files come whole"));
  } catch (const FlowStopping&) {
    // the flow ends at its next turn
  }
}

// A build with an update key reads the release over HTTPS first: from the
// launcher's web server, then from the build's mirrors. The first place
// whose release is taken gives the flow its files, which are compared with
// the game folder and fetched from the mirrors; no login to the patch
// server, which players reach on patch day only at the crowd's pace. A
// place that publishes none, cannot be reached or whose release is refused
// is logged and the next one asked; busy ones are asked again after their
// wait, a few times. With none taken, the patch server's tree is walked as
// ever, and the release there checked as ever.
void SyncEngine::readWebRelease() {
  Flow& flow = *flow_;
  UpdateKeys keys(services_.stateFolder, config_.updatePublicKey);
  const QStringList places = webReleasePlaces();
  if (!keys.enabled() || places.isEmpty()) return;
  for (size_t round = 1;; ++round) {
    std::optional<std::chrono::seconds> busy;
    for (const QString& place : places) {
      if (readWebReleaseAt(place, keys, busy)) return;
      if (flow.stopping) return;
    }
    if (!busy || round == kWebReleaseRounds) break;
    if (!waitBeforeTry(
            observer_, services_.sleeper, [&flow] { return flow.stopping; },
            RetryCause::MirrorsBusy, round + 1, kWebReleaseRounds, spreadOut(*busy)))
      return;
  }
  observer_.log(QStringLiteral("No release over HTTPS was taken: the patch server's is read"));
}

// The launcher's web server, then the build's mirrors.
QStringList SyncEngine::webReleasePlaces() const {
  QStringList places;
  if (!config_.webUrl.isEmpty()) places << config_.webUrl;
  for (const QString& mirror : config_.mirrors)
    if (manifest::mirrorUrlProblem(mirror).isEmpty()) places << mirror;
  return places;
}

// Whether the release `base` publishes was taken. `busy` keeps the
// shortest wait a busy place asked for.
bool SyncEngine::readWebReleaseAt(const QString& base, UpdateKeys& keys,
                                  std::optional<std::chrono::seconds>& busy) {
  Flow& flow = *flow_;
  const ReleasePlace place = webRelease(*flow.mirrorClient, base);
  try {
    std::optional<manifest::Manifest> manifest = readManifest(place, keys);
    if (!manifest) {
      observer_.log(QStringLiteral("No release is published at %1").arg(base));
      return false;
    }
    ReleaseTree tree(*manifest, flow.request.remoteRoot, walkLimits, observer_);
    ReleaseState releases(services_.stateFolder);
    const ReleaseCheck check{manifest,
                             true,
                             tree.fileList(),
                             tree.skipped(),
                             flow.request.remoteRoot,
                             QDateTime::currentDateTimeUtc()};
    check.accept(releases, releaseServer(), observer_);
    tree.makeFolders(flow.request.gameFolder);
    flow.manifest = std::move(manifest);
    flow.releaseTree = std::move(tree);
  } catch (const MirrorBusy& error) {
    busy = std::min(busy.value_or(error.wait()), error.wait());
    observer_.log(QStringLiteral("The release at %1 cannot be read now: %2; it asks to be left "
                                 "for %3 s")
                      .arg(base, QString::fromUtf8(error.what()))
                      .arg(error.wait().count()));
    return false;
  } catch (const ReleaseRefused& refused) {
    if (!flow.webRefusal) flow.webRefusal = refused.refusal();
    logFailure(observer_, refused);
    return false;
  } catch (const ManifestError& unreadable) {
    if (!flow.webRefusal)
      flow.webRefusal = ReleaseRefusal{.reason = ReleaseRefusal::Reason::Unreadable};
    logFailure(observer_, unreadable);
    return false;
  } catch (const HttpError& error) {
    if (!flow.stopping)
      observer_.log(QStringLiteral("The release at %1 cannot be read: %2")
                        .arg(base, QString::fromUtf8(error.what())));
    return false;
  } catch (const FlowStopping&) {
    return false;
  }
  flow.hashes.emplace(services_.stateFolder, flow.request.gameFolder);
  observer_.log(QStringLiteral("The release at %1 names %2 files; the patch server is asked only "
                               "for what no mirror delivers")
                    .arg(base)
                    .arg(flow.manifest->entries().size()));
  readChunkRelease(place, keys);
  return true;
}

// Once the whole tree is listed, the partial copies of files the server no
// longer lists are worth nothing: in every folder the walk listed they go,
// with the copies of earlier versions' naming, so they do not pile up. The
// copies of listed files stay for their fetches to go on from. What cannot
// be removed is logged; it costs only disk space.
void SyncEngine::removeStalePartialCopies() {
  const Flow& flow = *flow_;
  QHash<QString, QSet<QString>> listed;  // the names of the files in each folder
  for (const QString& line : flow.fileList()) {
    QString relative;
    try {
      relative = file_list::parse(line).remotePath.mid(flow.request.remoteRoot.size() + 1);
    } catch (const Exception&) {
      return;  // the flow stops at that line; nothing is removed on a guess
    }
    const qsizetype slash = relative.lastIndexOf(QChar('/'));
    listed[slash < 0 ? QString() : relative.left(slash)].insert(relative.mid(slash + 1));
  }
  const GameFolder folder(flow.request.gameFolder);
  const auto logRemovalFailure = [this](const InOutError& error) { logFailure(observer_, error); };
  for (const QString& walked : flow.folders()) {
    try {
      folder.removeStalePartialCopies(walked, listed.value(walked), logRemovalFailure);
    } catch (const InOutError& error) {
      logFailure(observer_, error);
    }
  }
}

// Every file of the plan in turn, after nothing is to be fetched that would
// not fit on the disk.
FlowResult SyncEngine::fetchAll() {
  Flow& flow = *flow_;
  const Request& request = flow.request;
  const GameFolder folder(request.gameFolder);
  SyncPlan plan(folder, request.remoteRoot, flow.manifest, flow.hashes, observer_,
                [&flow] { return flow.stopping; });
  std::vector<FileToSync> files = plan.make(flow.fileList());
  hashedBytes_ += plan.hashedBytes();
  if (flow.stopping) return {FlowEnd::Stopped};

  int64_t total = 0;
  for (const FileToSync& file : files)
    if (file.fetch) total = file_list::addSizes(total, file.listedSize);
  if (const std::optional<DiskShortfall> shortfall = diskShortfall(folder, total)) {
    observer_.log(QStringLiteral("%1 bytes to download, %2 bytes free in %3")
                      .arg(shortfall->needed)
                      .arg(shortfall->free)
                      .arg(request.gameFolder));
    return {FlowEnd::NoRoom, false, *shortfall};
  }
  std::optional<Mirrors> mirrors;
  if (const QStringList urls = mirrorsOfFlow(); !urls.isEmpty())
    mirrors.emplace(Mirrors{urls, *flow.mirrorClient});
  PatchServerOnDemand onDemand(*this);
  FileSource& source = flow.releaseTree ? static_cast<FileSource&>(onDemand) : *flow.connection;
  Fetcher fetcher(
      source, folder, flow.progress, services_.sleeper, observer_, request.kind, flow.hashes,
      flow.id, [&flow] { return flow.stopping; }, std::move(mirrors));
  try {
    if (flow.chunks) fetcher.planChunks(files, *flow.chunks);
  } catch (const FlowStopping&) {
    return {FlowEnd::Stopped};
  }
  const int64_t toDownload = fetcher.bytesToDownload(files);
  if (toDownload != total)
    observer_.log(QStringLiteral("%1 bytes to download for the %2 bytes of the files that differ")
                      .arg(toDownload)
                      .arg(total));
  flow.progress.begin(toDownload);
  observer_.fetchingBegins(flow.progress);
  bool changed = false;
  for (const FileToSync& file : files) {
    observer_.log(QStringLiteral("Download ") + file.line);
    if (file.error) throw Exception(*file.error);
    if (file.fetch) {
      if (const std::optional<FlowResult> failed = fetchFile(fetcher, file)) return *failed;
      changed = true;
    }
    if (request.kind == FlowKind::Update) observer_.yield();
    if (flow.stopping) return {FlowEnd::Stopped};
  }
  if (toDownload > 0)
    observer_.log(QStringLiteral("Fetched %1 bytes of the %2 to download")
                      .arg(flow.progress.fetched())
                      .arg(flow.progress.total()));
  return {FlowEnd::Done, changed};
}

// Nothing when the file was fetched. A file the server did not deliver ends
// the flow with why: the folder keeps every file whole, the old one in its
// place, so the game can still be started. What the disk refuses is the
// player's to see and mend, and comes out as it is.
std::optional<FlowResult> SyncEngine::fetchFile(Fetcher& fetcher, const FileToSync& file) {
  try {
    if (!fetcher.fetch(file)) return FlowResult{FlowEnd::Stopped};
  } catch (const InOutError&) {
    throw;
  } catch (const std::exception& error) {
    return FlowResult{.end = FlowEnd::FileFailed, .failure = QString::fromUtf8(error.what())};
  }
  return std::nullopt;
}

// One client for every HTTPS request of the flow, so that its connections
// serve from the release's files to the last object.
std::unique_ptr<MirrorClient> SyncEngine::makeMirrorClient() {
  Flow& flow = *flow_;
  return std::make_unique<MirrorClient>(
      MirrorClient::Options{.caFile = config_.caFile,
                            .stallTimeout = mirrorStallTimeout,
                            .speedLimitBytesPerSecond = int64_t(flow.request.speedLimitKiB) * 1024,
                            .whileWaiting =
                                [this, &flow] {
                                  observer_.yield();
                                  if (flow.stopping) throw FlowStopping();
                                },
                            .stopped = [&flow] { return flow.stopping; }});
}

// The mirrors the signed manifest names, or else the build's; none without a
// manifest, whose digests alone make a mirror's bytes worth taking.
QStringList SyncEngine::mirrorsOfFlow() {
  const Flow& flow = *flow_;
  if (!flow.manifest) return {};
  const QStringList& named = flow.manifest->mirrors();
  QStringList usable;
  for (const QString& url : named.isEmpty() ? config_.mirrors : named) {
    if (const QString problem = manifest::mirrorUrlProblem(url); !problem.isEmpty())
      observer_.log(QStringLiteral("The mirror %1 is not used: %2").arg(url, problem));
    else
      usable.append(url);
  }
  if (!usable.isEmpty())
    observer_.log(QStringLiteral("Files come from the mirrors %1, then from the patch server")
                      .arg(usable.join(QStringLiteral(", "))));
  return usable;
}

}  // namespace quorrel
