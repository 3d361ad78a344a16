// What the chunk road costs and saves: the launcher (the engine without a
// window, each flow a process of its own: mirror_bench_player) against a local
// sshd serving trees that make-manifest signed and published, and Debian's
// nginx serving the objects, packs and indexes it wrote; against the tools
// that patch a file by the bytes it lacks, served by the same nginx.
//  update    an archive-like file updated to releases with 1, 3 and 10 % new
//            bytes, through a relay with a 100 ms round trip in front of nginx:
//            the bytes fetched and the seconds of the chunk road, of casync
//            and zsync seeded with the old file, and of the whole file;
//  install   a fresh install of one large file and many small ones through
//            that relay: the chunk road's ranges several at once, whole
//            objects one at a time, and aria2 fetching the objects 8 at once;
//  local     the player's peak memory on the 10 % update, and how fast one
//            core cuts and hashes an old file;
//  patchday  many players at once updating to the 3 % release from nginx on
//            this machine: nginx's CPU and bytes, chunk road against whole
//            objects;
//  crowd     more players at once than sshd takes logins (its default
//            MaxStartups), nginx run as in production: how many end Done, when
//            the last does, and what the patch server spends, with the release
//            read from the patch server and with it read over HTTPS.
// casync, zsync and aria2 are yardsticks only, installed by tools/bench; a
// part whose tool is missing says so and goes on without it.
//
// Usage: patch_bench update [MiB=1536] [rounds=1]
//        patch_bench install [MiB=1536] [small=5000]
//        patch_bench local [MiB=1536]
//        patch_bench patchday [players=50] [MiB=512]
//        patch_bench crowd [players=200] [MiB=64]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive_release.h"
#include "bench_players.h"
#include "bench_support.h"
#include "child_process.h"
#include "chunk_release.h"
#include "content_chunks.h"
#include "manifest.h"
#include "nginx_server.h"
#include "sha256.h"
#include "signing_key.h"
#include "tls_gateway.h"
#include "web_release.h"

using namespace quorrel::bench;
using quorrel::ChunkStream;
using quorrel::ContentChunker;
using quorrel::Sha256;
using quorrel::testing::NginxServer;
using quorrel::testing::runCommand;
using quorrel::testing::SigningKey;
using quorrel::testing::SshdServer;
namespace chunk_release = quorrel::chunk_release;
namespace manifest = quorrel::manifest;

namespace {

constexpr int kLinkRoundTripMs = 100;
constexpr auto kToolTimeout = std::chrono::hours(2);
const std::string kArchive = "Data/common.MPQ";
const std::string kArchiveName = "common.MPQ";
constexpr int kReleasePercents[] = {1, 3, 10};
// The goal of the chunk road against the yardsticks.
constexpr double kMostBytesOverZsync = 1.3;

std::string fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string megabytes(double bytes) {
  return fixed(bytes / 1e6, 1);
}

// -- the tools -------------------------------------------------------------------

bool installed(const std::string& program) {
  try {
    quorrel::testing::findExecutable(program);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Runs a tool to its end and returns the seconds from its start to its exit.
double runTool(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  const auto result = runCommand(argv, "", kToolTimeout);
  const double elapsed = seconds(Clock::now() - start);
  if (result.exitCode != 0)
    throw BenchError(argv[0] + " failed (exit " + std::to_string(result.exitCode) +
                     "): " + result.err + result.out);
  return elapsed;
}

std::string lastLines(const std::string& text, size_t count) {
  size_t at = text.size();
  for (size_t found = 0; at > 0 && found <= count;)
    if (text[--at] == '\n') ++found;
  return text.substr(at == 0 ? 0 : at + 1);
}

// Why a player did not end Done: the end of its log, and the whole log kept in
// a file of its own, since the player's folder goes with the servers.
std::string failureOf(const Player& player, const std::string& who) {
  const std::string log = player.log();
  std::string path = (fs::temp_directory_path() / "patch_bench-player-XXXXXX.log").string();
  const int fd = ::mkstemps(path.data(), 4);
  const bool kept =
      fd >= 0 && ::write(fd, log.data(), log.size()) == static_cast<ssize_t>(log.size());
  if (fd >= 0) ::close(fd);
  return who + " did not end Done; the end of its log:\n" + lastLines(log, 30) +
         (kept ? "(the whole log: " + path + ")" : "(its whole log could not be kept)");
}

// -- what nginx answered ---------------------------------------------------------

// The requests nginx answered since a moment, by the first folder of their
// paths: "packs", "indexes", "objects", "casync", "zsync".
struct Traffic {
  size_t requests = 0;
  std::map<std::string, size_t> requestsByFolder;
  std::map<std::string, uint64_t> bytesByFolder;

  uint64_t bytesUnder(const std::set<std::string>& folders) const {
    uint64_t bytes = 0;
    for (const auto& [folder, count] : bytesByFolder)
      if (folders.contains(folder)) bytes += count;
    return bytes;
  }
  size_t requestsTo(const std::string& folder) const {
    const auto found = requestsByFolder.find(folder);
    return found == requestsByFolder.end() ? 0 : found->second;
  }
  uint64_t bytes() const {
    uint64_t all = 0;
    for (const auto& entry : bytesByFolder) all += entry.second;
    return all;
  }
};

class TrafficMeter {
 public:
  explicit TrafficMeter(const NginxServer& nginx)
      : nginx_(nginx), first_(nginx.requests().size()) {}

  Traffic since() const {
    const std::vector<NginxServer::Request> all = nginx_.requests();
    Traffic traffic;
    for (size_t index = first_; index < all.size(); ++index) {
      const std::string& path = all[index].path;
      const std::string folder = path.substr(1, path.find('/', 1) - 1);
      traffic.bytesByFolder[folder] += all[index].bodyBytes;
      ++traffic.requestsByFolder[folder];
      ++traffic.requests;
    }
    return traffic;
  }

 private:
  const NginxServer& nginx_;
  size_t first_;
};

// -- the patch server and the mirror -----------------------------------------------

// The patch server, a local sshd, with a tree for each release under upload/,
// and the mirror, nginx, serving www/: what make-manifest writes below
// --objects, beside casync's store and zsync's files.
class PatchSite {
 public:
  explicit PatchSite(SshdServer::Options options = {},
                     NginxServer::Processes processes = NginxServer::Processes::kOne)
      : server(std::move(options)),
        www(madeFolder(server.dataDir().parent_path() / "www")),
        nginx(www, processes),
        keyFile_(server.dataDir().parent_path() / "update-key.pem") {
    if (!updateKey.writePrivateKey(keyFile_.string()))
      throw BenchError("cannot write " + keyFile_.string());
    fs::permissions(keyFile_, fs::perms::owner_read | fs::perms::owner_write);
  }

  fs::path tree(const std::string& release) const { return server.dataDir() / "upload" / release; }
  fs::path archive(const std::string& release) const { return tree(release) / kArchive; }
  // Where the players' and the tools' folders go: removed with the server.
  fs::path scratch() const { return server.dataDir().parent_path() / "scratch"; }

  // Signs the tree's manifest naming the mirror and writes the objects, packs
  // and indexes below www/, as the operator does.
  void publish(const std::string& release, const std::string& mirrorUrl) {
    runTool({MAKE_MANIFEST, "--mirror", mirrorUrl, "--objects", www.string(),
             tree(release).string(), keyFile_.string()});
    server.chownToUser(tree(release));
  }

  manifest::Manifest manifestOf(const std::string& release) const {
    QFile file(
        QString::fromStdString((tree(release) / manifest::kFileName.toStdString()).string()));
    if (!file.open(QIODevice::ReadOnly)) throw BenchError("no manifest in " + release);
    return manifest::Manifest::parse(file.readAll());
  }

  // The tree and the whole objects of a release whose runs are over: the
  // disk holds a few releases of gigabytes, not all of them. Its packs stay,
  // as they do on a mirror.
  void removeRelease(const std::string& release) {
    const manifest::Manifest published = manifestOf(release);
    for (const manifest::Entry& entry : published.entries())
      fs::remove(www / manifest::objectPath(entry.sha256).toStdString());
    fs::remove_all(tree(release));
  }

  PlayerSetup setup(const std::string& release, int patchPort) const {
    return {patchPort,
            server.remoteDataDir() + "/upload/" + release,
            nginx.caFile().string(),
            updateKey.publicKey().toStdString(),
            {}};
  }

  SshdServer server;
  fs::path www;
  NginxServer nginx;
  SigningKey updateKey;

 private:
  fs::path keyFile_;
};

// While it lives, the release has no chunk list: the launcher fetches its
// files as whole objects, one at a time, as a launcher that knows no chunks.
class WholeObjectsOnly {
 public:
  WholeObjectsOnly(const PatchSite& site, const std::string& release) {
    for (const QString& name : {chunk_release::kFileName, chunk_release::kSignatureFileName}) {
      const fs::path shown = site.tree(release) / name.toStdString();
      const fs::path aside = site.tree(release).parent_path() / (release + name.toStdString());
      fs::rename(shown, aside);
      moved_.emplace_back(aside, shown);
    }
  }
  ~WholeObjectsOnly() {
    for (const auto& [aside, shown] : moved_) fs::rename(aside, shown);
  }
  WholeObjectsOnly(const WholeObjectsOnly&) = delete;
  WholeObjectsOnly& operator=(const WholeObjectsOnly&) = delete;

 private:
  std::vector<std::pair<fs::path, fs::path>> moved_;
};

// A player whose game folder holds the old release's archive: a hard link,
// since the launcher never writes into the old file (the new one takes its
// place by a rename) and a crowd of players costs the disk nothing.
std::unique_ptr<Player> playerWithOldArchive(const fs::path& folder, const fs::path& oldArchive) {
  auto player = std::make_unique<Player>(folder);
  fs::create_directories((player->game() / kArchive).parent_path());
  fs::create_hard_link(oldArchive, player->game() / kArchive);
  return player;
}

// -- one road's measure ----------------------------------------------------------

struct Measure {
  double seconds = 0;
  uint64_t bytes = 0;  // the road's own, as nginx sent them
  double peakMemoryMiB = 0;
};

struct LauncherRun {
  PlayerEnd end;
  Traffic traffic;
};

// One launcher's flow to its end, checked against the release's tree; by
// whole objects alone when not by `chunks`.
LauncherRun launcherFlow(PatchSite& site, const std::string& release, Player& player,
                         PlayerFlow flow, const std::vector<std::string>& files, bool chunks) {
  std::optional<WholeObjectsOnly> whole;
  if (!chunks) whole.emplace(site, release);
  const TrafficMeter meter(site.nginx);
  player.start(site.setup(release, site.server.port()), flow);
  const PlayerEnd end = player.wait();
  if (!end.done) throw BenchError(failureOf(player, "the launcher"));
  const LauncherRun run{end, meter.since()};
  checkCopy(site.tree(release), files, player.game(), "the launcher");
  if (const uint64_t objects = run.traffic.bytesUnder({"objects"}); chunks && objects > 0)
    std::printf("  note: the chunk road took %s MB as whole objects; the player's log:\n%s\n",
                megabytes(double(objects)).c_str(), lastLines(player.log(), 20).c_str());
  return run;
}

Measure launcherUpdate(PatchSite& site, const std::string& release, bool chunks) {
  const auto player = playerWithOldArchive(site.scratch() / "player", site.archive("old"));
  const LauncherRun run =
      launcherFlow(site, release, *player, PlayerFlow::kUpdate, {kArchive}, chunks);
  player->remove();
  const std::set<std::string> road =
      chunks ? std::set<std::string>{"packs", "indexes"} : std::set<std::string>{"objects"};
  return {run.end.seconds, run.traffic.bytesUnder(road), run.end.peakMemoryMiB};
}

// -- casync and zsync ----------------------------------------------------------------

// casync's store and each release's blob index below www/casync, made with
// its default chunk sizes; its HTTP helper reads them through the gateway.
class CasyncYardstick {
 public:
  CasyncYardstick(PatchSite& site, const TlsGateway& gateway)
      : site_(site), folder_(madeFolder(site.www / "casync")), url_(gateway.url() + "/casync") {}

  void publish(const std::string& release) {
    runTool({"casync", "make", "--store=" + (folder_ / "default.castr").string(),
             (folder_ / (release + ".caibx")).string(), site_.archive(release).string()});
  }

  Measure update(const std::string& release) {
    const fs::path out = madeFolder(site_.scratch() / "casync") / kArchiveName;
    const TrafficMeter meter(site_.nginx);
    const double elapsed = runTool({"casync", "extract", "--seed=" + site_.archive("old").string(),
                                    "--store=" + url_ + "/default.castr",
                                    url_ + "/" + release + ".caibx", out.string()});
    const Traffic traffic = meter.since();
    if (!sameContent(out, site_.archive(release)))
      throw BenchError("casync did not make the release's file");
    fs::remove_all(out.parent_path());
    return {elapsed, traffic.bytesUnder({"casync"}), 0};
  }

 private:
  PatchSite& site_;
  fs::path folder_;
  std::string url_;
};

// Each release's file with its .zsync beside it below www/zsync/<release>,
// made by zsyncmake with the block size it picks for the file's size.
class ZsyncYardstick {
 public:
  ZsyncYardstick(PatchSite& site, const TlsGateway& gateway)
      : site_(site), folder_(site.www / "zsync"), url_(gateway.url() + "/zsync") {}

  // Returns the block size zsyncmake picked.
  int publish(const std::string& release) {
    const fs::path served = madeFolder(folder_ / release) / kArchiveName;
    fs::create_hard_link(site_.archive(release), served);
    const fs::path control = served.string() + ".zsync";
    runTool({"zsyncmake", "-u", kArchiveName, "-o", control.string(), served.string()});
    return blockSizeOf(control);
  }

  Measure update(const std::string& release) {
    const fs::path out = madeFolder(site_.scratch() / "zsync") / kArchiveName;
    const TrafficMeter meter(site_.nginx);
    const double elapsed =
        runTool({"zsync", "-q", "-i", site_.archive("old").string(), "-o", out.string(),
                 url_ + "/" + release + "/" + kArchiveName + ".zsync"});
    const Traffic traffic = meter.since();
    if (!sameContent(out, site_.archive(release)))
      throw BenchError("zsync did not make the release's file");
    fs::remove_all(out.parent_path());
    return {elapsed, traffic.bytesUnder({"zsync"}), 0};
  }

  void remove(const std::string& release) { fs::remove_all(folder_ / release); }

 private:
  static int blockSizeOf(const fs::path& control) {
    std::ifstream in(control, std::ios::binary);
    for (std::string line; std::getline(in, line) && !line.empty();)
      if (line.starts_with("Blocksize: ")) return std::stoi(line.substr(11));
    throw BenchError(control.string() + " names no block size");
  }

  PatchSite& site_;
  fs::path folder_;
  std::string url_;
};

// A release of another size is changed without a look at the old file; one
// of the same size the launcher hashes first (a player's digest cache would
// know it), which the seconds then hold.
void noteSameSize(const WrittenArchive& old, const WrittenArchive& updated) {
  if (updated.bytes == old.bytes)
    std::printf(
        "  note: the release kept the old size: the launcher hashes the old file before "
        "it knows it changed\n");
}

// -- update ------------------------------------------------------------------------

// A road of a part: its measures over the rounds, or why it did not run.
struct Road {
  std::string name;
  std::function<Measure()> run;
  std::string missing;  // empty when it runs
  std::vector<Measure> measures;

  double medianSeconds() const {
    std::vector<double> all;
    for (const Measure& measure : measures) all.push_back(measure.seconds);
    return median(all);
  }
  double medianBytes() const {
    std::vector<double> all;
    for (const Measure& measure : measures) all.push_back(double(measure.bytes));
    return median(all);
  }
  bool ran() const { return !measures.empty(); }
};

// Every road once a round, each round starting one road later, so that no
// road always follows the same one.
void runRounds(std::vector<Road>& roads, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    std::printf("  round %d:", round + 1);
    for (size_t index = 0; index < roads.size(); ++index) {
      Road& road = roads[(index + size_t(round)) % roads.size()];
      if (!road.missing.empty()) continue;
      road.measures.push_back(road.run());
      std::printf(" %s %.1f s, %s MB;", road.name.c_str(), road.measures.back().seconds,
                  megabytes(double(road.measures.back().bytes)).c_str());
      std::fflush(stdout);
    }
    std::printf("\n");
  }
}

std::string verdict(bool met) {
  return met ? "met" : "NOT met";
}

// The chunk road's goal against the yardsticks that ran.
void printUpdateGoal(const std::string& release, const Road& launcher, const Road& casync,
                     const Road& zsync) {
  const double bytes = launcher.medianBytes(), elapsed = launcher.medianSeconds();
  std::printf("- %s:", release.c_str());
  if (casync.ran())
    std::printf(
        " bytes <= casync's: %s (%s against %s MB); seconds <= casync's: %s (%.1f "
        "against %.1f);",
        verdict(bytes <= casync.medianBytes()).c_str(), megabytes(bytes).c_str(),
        megabytes(casync.medianBytes()).c_str(), verdict(elapsed <= casync.medianSeconds()).c_str(),
        elapsed, casync.medianSeconds());
  else
    std::printf(" casync %s;", casync.missing.c_str());
  if (zsync.ran())
    std::printf(" bytes <= %.1f x zsync's: %s (%.2f x)\n", kMostBytesOverZsync,
                verdict(bytes <= kMostBytesOverZsync * zsync.medianBytes()).c_str(),
                bytes / zsync.medianBytes());
  else
    std::printf(" zsync %s\n", zsync.missing.c_str());
}

struct UpdateRelease {
  std::string name;
  WrittenArchive archive;
  std::vector<Road> roads;
};

void printUpdateTable(const std::vector<UpdateRelease>& releases, int rounds) {
  std::printf(
      "\n| release: new bytes | road | fetched (MB) | fetched / new bytes | seconds "
      "(median of %d) |\n|---|---|---|---|---|\n",
      rounds);
  for (const UpdateRelease& release : releases)
    for (const Road& road : release.roads) {
      const std::string first =
          release.name + ": " + megabytes(double(release.archive.newBytes)) + " MB (" +
          fixed(100.0 * double(release.archive.newBytes) / double(release.archive.bytes), 1) +
          " %)";
      if (!road.ran()) {
        std::printf("| %s | %s | %s | - | - |\n", first.c_str(), road.name.c_str(),
                    road.missing.c_str());
        continue;
      }
      std::printf("| %s | %s | %s | %.2f | %.1f |\n", first.c_str(), road.name.c_str(),
                  megabytes(road.medianBytes()).c_str(),
                  road.medianBytes() / double(release.archive.newBytes), road.medianSeconds());
    }
}

std::string missingUnless(bool present, const std::string& programs) {
  return present ? "" : "not installed (" + programs + ")";
}

std::vector<Road> updateRoads(PatchSite& site, const std::string& release,
                              std::optional<CasyncYardstick>& casync,
                              std::optional<ZsyncYardstick>& zsync) {
  return {{"launcher, chunks",
           [&site, release] { return launcherUpdate(site, release, true); },
           "",
           {}},
          {"casync",
           [&casync, release] { return casync->update(release); },
           missingUnless(casync.has_value(), "casync"),
           {}},
          {"zsync",
           [&zsync, release] { return zsync->update(release); },
           missingUnless(zsync.has_value(), "zsync, zsyncmake"),
           {}},
          {"launcher, whole file",
           [&site, release] { return launcherUpdate(site, release, false); },
           "",
           {}}};
}

int benchUpdate(size_t mebibytes, int rounds) {
  PatchSite site;
  const RelayProcess link(site.nginx.port(), kLinkRoundTripMs);
  const std::string mirrorUrl = "https://127.0.0.1:" + std::to_string(link.port());
  const TlsGateway gateway(link.port(), site.nginx.caFile());
  std::optional<CasyncYardstick> casync;
  if (installed("casync")) casync.emplace(site, gateway);
  std::optional<ZsyncYardstick> zsync;
  if (installed("zsync") && installed("zsyncmake")) zsync.emplace(site, gateway);

  const uint64_t size = uint64_t(mebibytes) << 20;
  std::mt19937_64 generator(35);
  const std::vector<ArchiveMember> oldMembers = oldArchive(size, generator);
  const WrittenArchive old = writeArchive(oldMembers, site.archive("old"));
  site.publish("old", mirrorUrl);
  std::printf(
      "update of an archive-like file of %s MB (%zu members) to releases with 1, 3 and 10 %% new "
      "bytes, %d round(s); a relay with a %d ms round trip in front of nginx, sshd (the listing, "
      "the manifest, the chunk list) on loopback without delay. Seconds from the start of each "
      "process to its end; bytes the body bytes nginx sent for the road: packs and indexes for "
      "the chunk road, the .caibx and the chunks for casync, the .zsync and the ranges for zsync, "
      "the object for the whole file.\n",
      megabytes(double(old.bytes)).c_str(), oldMembers.size(), rounds, kLinkRoundTripMs);
  std::printf(
      "casync (its default chunks, 16/64/256 KiB) and zsync read plain HTTP from a TLS gateway on "
      "this machine that goes on over HTTPS through the relay: casync's HTTP helper trusts the "
      "system's CAs alone (CURL_CA_BUNDLE and SSL_CERT_FILE do not reach it) and zsync speaks no "
      "HTTPS.\n");

  std::vector<UpdateRelease> releases;
  for (const int percent : kReleasePercents) {
    const std::string name = std::to_string(percent) + " %";
    const std::string release = "new-" + std::to_string(percent);
    const WrittenArchive archive = writeArchive(
        newArchive(oldMembers, percent / 100.0, size, generator), site.archive(release));
    site.publish(release, mirrorUrl);
    noteSameSize(old, archive);
    if (casync) casync->publish(release);
    const std::string blocks = zsync ? " (zsyncmake picked blocks of " +
                                           std::to_string(zsync->publish(release)) + " bytes)"
                                     : "";
    std::printf("%s%s:\n", name.c_str(), blocks.c_str());
    releases.push_back({name, archive, updateRoads(site, release, casync, zsync)});
    runRounds(releases.back().roads, rounds);
    if (zsync) zsync->remove(release);
    site.removeRelease(release);
  }
  printUpdateTable(releases, rounds);
  std::printf("\nThe goal of the chunk road (its bytes and seconds, medians):\n");
  for (const UpdateRelease& release : releases)
    printUpdateGoal(release.name, release.roads[0], release.roads[1], release.roads[2]);
  return 0;
}

// -- install -----------------------------------------------------------------------

// Small files of 1 to 200 KiB, a hundred to a folder, as a game's interface
// files, sounds and textures lie: 5,000 of them are about 0.5 GB.
std::vector<std::string> writeSmallFiles(const fs::path& tree, int count, double& bytes) {
  std::mt19937_64 generator(7);
  std::vector<std::string> files;
  for (int index = 0; index < count; ++index) {
    const std::string relative =
        "Interface/part-" + std::to_string(index / 100) + "/file-" + std::to_string(index) + ".dat";
    const size_t size = 1024 + generator() % (199 * 1024 + 1);
    writeRandomFile(tree / relative, size, generator());
    files.push_back(relative);
    bytes += double(size);
  }
  return files;
}

struct InstallMeasure {
  double seconds = 0;
  Traffic traffic;
};

InstallMeasure launcherInstall(PatchSite& site, const std::vector<std::string>& files,
                               bool chunks) {
  Player player(site.scratch() / "player");
  const LauncherRun run =
      launcherFlow(site, "install", player, PlayerFlow::kInstall, files, chunks);
  player.remove();
  return {run.end.seconds, run.traffic};
}

// aria2 fetching every file's object, checked against its SHA-256, into the
// file's place: what a download manager makes of the mirror alone.
InstallMeasure aria2Install(PatchSite& site, const std::string& mirrorUrl,
                            const std::vector<std::string>& files) {
  const fs::path folder = madeFolder(site.scratch() / "aria2");
  const fs::path input = site.scratch() / "aria2-input.txt";
  std::ofstream list(input);
  const manifest::Manifest published = site.manifestOf("install");
  for (const manifest::Entry& entry : published.entries())
    list << mirrorUrl << '/' << manifest::objectPath(entry.sha256).toStdString()
         << "\n  out=" << entry.path.toStdString()
         << "\n  checksum=sha-256=" << entry.sha256.toHex().toStdString() << '\n';
  list.close();
  const TrafficMeter meter(site.nginx);
  const double elapsed = runTool(
      {"aria2c", "-x8", "-j8", "--ca-certificate=" + site.nginx.caFile().string(), "-i",
       input.string(), "-d", folder.string(), "--console-log-level=warn", "--summary-interval=0",
       "--download-result=hide", "--auto-file-renaming=false", "--allow-overwrite=true"});
  const InstallMeasure measure{elapsed, meter.since()};
  checkCopy(site.tree("install"), files, folder, "aria2");
  fs::remove_all(folder);
  fs::remove(input);
  return measure;
}

int benchInstall(size_t mebibytes, int smallFiles) {
  PatchSite site;
  const RelayProcess link(site.nginx.port(), kLinkRoundTripMs);
  const std::string mirrorUrl = "https://127.0.0.1:" + std::to_string(link.port());
  double bytes = double(mebibytes << 20);
  writeRandomFile(site.archive("install"), mebibytes << 20, 42);
  std::vector<std::string> files = writeSmallFiles(site.tree("install"), smallFiles, bytes);
  files.push_back(kArchive);
  site.publish("install", mirrorUrl);
  std::printf(
      "fresh install of one file of %zu MiB and %d files of 1 to 200 KiB (%s MB in all) from nginx "
      "through a relay with a %d ms round trip; sshd (the listing, the manifest, the chunk list) "
      "on loopback without delay. Seconds from the start of each process to its end.\n",
      mebibytes, smallFiles, megabytes(bytes).c_str(), kLinkRoundTripMs);

  struct Row {
    std::string road;
    std::optional<InstallMeasure> measure;
  };
  std::vector<Row> rows;
  rows.push_back(
      {"launcher, chunks (ranges of packs, several at once)", launcherInstall(site, files, true)});
  std::printf("  chunks: %.1f s\n", rows.back().measure->seconds);
  std::fflush(stdout);
  rows.push_back({"launcher, whole objects one at a time (no chunk list)",
                  launcherInstall(site, files, false)});
  std::printf("  whole objects: %.1f s\n", rows.back().measure->seconds);
  std::fflush(stdout);
  rows.push_back({"aria2c -x8 -j8, whole objects", std::nullopt});
  if (installed("aria2c")) rows.back().measure = aria2Install(site, mirrorUrl, files);

  std::printf(
      "\n| road | seconds | MB/s | requests nginx answered | MB nginx sent "
      "|\n|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    if (!row.measure) {
      std::printf("| %s | not installed (aria2c) | - | - | - |\n", row.road.c_str());
      continue;
    }
    std::printf("| %s | %.1f | %.1f | %zu | %s |\n", row.road.c_str(), row.measure->seconds,
                mbPerSecond(bytes, row.measure->seconds), row.measure->traffic.requests,
                megabytes(double(row.measure->traffic.bytes())).c_str());
  }
  const Traffic& chunks = rows.front().measure->traffic;
  std::printf(
      "\nThe chunk road's requests: %zu for indexes (one a file), %zu for ranges of packs, %zu "
      "for objects (the first asks whether the mirror answers at all)\n",
      chunks.requestsTo("indexes"), chunks.requestsTo("packs"), chunks.requestsTo("objects"));
  return 0;
}

// -- local -------------------------------------------------------------------------

// MB/s of one core going through the file in blocks of 1 MiB, as the chunk
// road reads an old file: `consume` gets each block.
double readingSpeed(const fs::path& path, const std::function<void(QByteArrayView)>& consume,
                    const std::function<void()>& finish) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) throw BenchError("cannot read " + path.string());
  QByteArray block(1024 * 1024, Qt::Uninitialized);
  const auto start = Clock::now();
  double bytes = 0;
  for (qint64 got; (got = file.read(block.data(), block.size())) > 0; bytes += double(got))
    consume(QByteArrayView(block.constData(), got));
  finish();
  return mbPerSecond(bytes, seconds(Clock::now() - start));
}

struct CuttingSpeeds {
  double cutting;
  double cuttingAndHashing;
  double hashingWhole;
};

CuttingSpeeds cuttingSpeeds(const fs::path& oldFile) {
  const ContentChunker chunker(quorrel::kReleaseChunkSizes);
  CuttingSpeeds speeds{};
  {
    ChunkStream chunks(chunker, [](QByteArrayView) {});
    speeds.cutting = readingSpeed(
        oldFile, [&](QByteArrayView bytes) { chunks.add(bytes); }, [&] { chunks.finish(); });
  }
  {
    // As the chunk road finds the chunks an old file holds: each one's SHA-256, looked up.
    std::set<QByteArray> digests;
    ChunkStream chunks(chunker, [&](QByteArrayView chunk) { digests.insert(Sha256::of(chunk)); });
    speeds.cuttingAndHashing = readingSpeed(
        oldFile, [&](QByteArrayView bytes) { chunks.add(bytes); }, [&] { chunks.finish(); });
  }
  Sha256 whole;
  speeds.hashingWhole = readingSpeed(
      oldFile, [&](QByteArrayView bytes) { whole.addData(bytes); }, [&] { whole.result(); });
  return speeds;
}

int benchLocal(size_t mebibytes) {
  PatchSite site;
  const std::string mirrorUrl = site.nginx.url();
  const uint64_t size = uint64_t(mebibytes) << 20;
  std::mt19937_64 generator(35);
  const std::vector<ArchiveMember> oldMembers = oldArchive(size, generator);
  const WrittenArchive old = writeArchive(oldMembers, site.archive("old"));
  const WrittenArchive updated =
      writeArchive(newArchive(oldMembers, 0.10, size, generator), site.archive("new-10"));
  site.publish("old", mirrorUrl);
  site.publish("new-10", mirrorUrl);
  noteSameSize(old, updated);
  std::printf(
      "the local cost of the update of an archive-like file of %s MB to a release with %s MB "
      "(%.1f %%) new, from nginx on this machine without delay\n",
      megabytes(double(old.bytes)).c_str(), megabytes(double(updated.newBytes)).c_str(),
      100.0 * double(updated.newBytes) / double(updated.bytes));
  const Measure chunks = launcherUpdate(site, "new-10", true);
  const Measure whole = launcherUpdate(site, "new-10", false);
  std::printf(
      "\n| the player's update | seconds | fetched (MB) | peak memory of the player process, "
      "ru_maxrss (MiB) |\n|---|---|---|---|\n");
  std::printf("| chunk road | %.1f | %s | %.1f |\n", chunks.seconds,
              megabytes(double(chunks.bytes)).c_str(), chunks.peakMemoryMiB);
  std::printf("| whole file | %.1f | %s | %.1f |\n", whole.seconds,
              megabytes(double(whole.bytes)).c_str(), whole.peakMemoryMiB);

  const CuttingSpeeds speeds = cuttingSpeeds(site.archive("old"));
  std::printf(
      "\n| one core on the old file, read in blocks of 1 MiB from the page cache | MB/s |\n"
      "|---|---|\n");
  std::printf("| cutting into chunks (16 KiB on average) | %.0f |\n", speeds.cutting);
  std::printf("| cutting and SHA-256 of each chunk, as the chunk road finds them | %.0f |\n",
              speeds.cuttingAndHashing);
  std::printf("| SHA-256 of the whole file, as a file is checked | %.0f |\n", speeds.hashingWhole);
  return 0;
}

// -- patch day ---------------------------------------------------------------------

struct CrowdResult {
  double wallSeconds = 0;
  double nginxCpuSeconds = 0;
  double sshdCpuSeconds = 0;
  double playersCpuSeconds = 0;
  uint64_t nginxBytes = 0;
  std::vector<double> peakMemoryMiB;
};

// Every player updates at once; throws with the first failed player's log
// after counting how many failed.
CrowdResult patchDayRoad(PatchSite& site, int players, bool chunks, pid_t sshd, pid_t nginx) {
  std::vector<std::unique_ptr<Player>> crowd;
  for (int index = 1; index <= players; ++index)
    crowd.push_back(playerWithOldArchive(site.scratch() / ("player-" + std::to_string(index)),
                                         site.archive("old")));
  std::optional<WholeObjectsOnly> whole;
  if (!chunks) whole.emplace(site, "new-3");
  CrowdResult result;
  const TrafficMeter meter(site.nginx);
  const double sshdBefore = serverCpuSeconds(sshd), nginxBefore = serverCpuSeconds(nginx);
  const auto start = Clock::now();
  for (const auto& player : crowd)
    player->start(site.setup("new-3", site.server.port()), PlayerFlow::kUpdate);
  std::vector<PlayerEnd> ends;
  for (const auto& player : crowd) ends.push_back(player->wait());
  result.wallSeconds = seconds(Clock::now() - start);
  waitForConnectionsToEnd(sshd);
  result.sshdCpuSeconds = serverCpuSeconds(sshd) - sshdBefore;
  result.nginxCpuSeconds = serverCpuSeconds(nginx) - nginxBefore;
  result.nginxBytes = meter.since().bytes();
  const auto failed =
      std::count_if(ends.begin(), ends.end(), [](const PlayerEnd& end) { return !end.done; });
  for (size_t index = 0; index < crowd.size(); ++index) {
    if (!ends[index].done)
      throw BenchError(std::to_string(failed) + " of " + std::to_string(players) +
                       " players did not end Done. " +
                       failureOf(*crowd[index], "player " + std::to_string(index + 1)));
    checkCopy(site.tree("new-3"), {kArchive}, crowd[index]->game(), "a player");
    crowd[index]->remove();
    result.playersCpuSeconds += ends[index].cpuSeconds;
    result.peakMemoryMiB.push_back(ends[index].peakMemoryMiB);
  }
  return result;
}

void printPatchDayRow(const char* road, const CrowdResult& result, int players) {
  std::printf("| %s | %.1f | %.2f | %s | %s | %.2f | %.1f | %.1f / %.1f |\n", road,
              result.wallSeconds, result.nginxCpuSeconds,
              megabytes(double(result.nginxBytes)).c_str(),
              megabytes(double(result.nginxBytes) / players).c_str(), result.sshdCpuSeconds,
              result.playersCpuSeconds,
              *std::max_element(result.peakMemoryMiB.begin(), result.peakMemoryMiB.end()),
              median(result.peakMemoryMiB));
}

// The old release, an archive-like file of `mebibytes`, and the release with
// 3 % new bytes, both published, as players on patch day meet them.
std::pair<WrittenArchive, WrittenArchive> publishThreePercentRelease(PatchSite& site,
                                                                     size_t mebibytes) {
  const uint64_t size = uint64_t(mebibytes) << 20;
  std::mt19937_64 generator(35);
  const std::vector<ArchiveMember> oldMembers = oldArchive(size, generator);
  const WrittenArchive old = writeArchive(oldMembers, site.archive("old"));
  const WrittenArchive updated =
      writeArchive(newArchive(oldMembers, 0.03, size, generator), site.archive("new-3"));
  site.publish("old", site.nginx.url());
  site.publish("new-3", site.nginx.url());
  noteSameSize(old, updated);
  return {old, updated};
}

int benchPatchDay(int players, size_t mebibytes) {
  SshdServer::Options options;
  // sshd takes every player's login at once: its default drops new
  // connections beyond 10 that have not logged in yet.
  options.maxStartups = players;
  PatchSite site(options);
  const auto [old, updated] = publishThreePercentRelease(site, mebibytes);
  const pid_t sshd = serverProcess("sshd"), nginx = serverProcess("nginx");
  std::printf(
      "patch day: %d players at once update an archive-like file of %s MB to a release with %s "
      "MB (%.1f %%) new, from nginx on this machine without delay; the chunk road, then whole "
      "objects\n",
      players, megabytes(double(old.bytes)).c_str(), megabytes(double(updated.newBytes)).c_str(),
      100.0 * double(updated.newBytes) / double(updated.bytes));
  const CrowdResult chunks = patchDayRoad(site, players, true, sshd, nginx);
  std::printf("  chunk road: %.1f s\n", chunks.wallSeconds);
  std::fflush(stdout);
  const CrowdResult whole = patchDayRoad(site, players, false, sshd, nginx);
  std::printf("  whole objects: %.1f s\n", whole.wallSeconds);
  std::printf(
      "\n| road, %d players | wall s, until the last is done | nginx CPU s | nginx sent (MB) | per "
      "player (MB) | sshd CPU s | players' CPU s | peak memory per player, max / median (MiB) "
      "|\n|---|---|---|---|---|---|---|---|\n",
      players);
  printPatchDayRow("chunk road", chunks, players);
  printPatchDayRow("whole objects", whole, players);
  return 0;
}

// -- a crowd at sshd's door -------------------------------------------------------

struct CrowdEnd {
  int done = 0;
  double lastDoneSeconds = 0;
  double sshdCpuSeconds = 0;
  double nginxCpuSeconds = 0;
  int logins = 0;
  int filesFromThePatchServer = 0;
  std::string firstFailure;
  std::string whyThePatchServer;  // the mirrors' failures of the first player who needed it
};

std::string whyThePatchServer(const std::string& log) {
  std::istringstream lines(log);
  std::string why;
  for (std::string line; std::getline(lines, line);)
    if (line.find("The mirror") != std::string::npos || line.find("The release at") == 0)
      why += "  " + line + "\n";
  return "a player who needed the patch server:\n" + why;
}

int occurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Every player updates at once; none that fails ends the run, each is counted.
CrowdEnd crowdRoad(PatchSite& site, int players, pid_t sshd, pid_t nginx) {
  std::vector<std::unique_ptr<Player>> crowd;
  for (int index = 1; index <= players; ++index)
    crowd.push_back(playerWithOldArchive(site.scratch() / ("player-" + std::to_string(index)),
                                         site.archive("old")));
  PlayerSetup setup = site.setup("new-3", site.server.port());
  setup.webUrl = site.nginx.url();
  CrowdEnd end;
  const int loginsBefore = occurrences(site.server.logText(), "Accepted password for ");
  const double sshdBefore = serverCpuSeconds(sshd), nginxBefore = serverCpuSeconds(nginx);
  for (const auto& player : crowd) player->start(setup, PlayerFlow::kUpdate);
  for (size_t index = 0; index < crowd.size(); ++index) {
    const PlayerEnd player = crowd[index]->wait();
    const std::string log = crowd[index]->log();
    const int fromThePatchServer = occurrences(log, " comes from the patch server");
    if (fromThePatchServer > 0 && end.whyThePatchServer.empty())
      end.whyThePatchServer = whyThePatchServer(log);
    end.filesFromThePatchServer += fromThePatchServer;
    if (player.done) {
      checkCopy(site.tree("new-3"), {kArchive}, crowd[index]->game(), "a player");
      ++end.done;
      end.lastDoneSeconds = std::max(end.lastDoneSeconds, player.seconds);
    } else if (end.firstFailure.empty()) {
      end.firstFailure = failureOf(*crowd[index], "player " + std::to_string(index + 1));
    }
    crowd[index]->remove();
  }
  waitForConnectionsToEnd(sshd);
  end.sshdCpuSeconds = serverCpuSeconds(sshd) - sshdBefore;
  end.nginxCpuSeconds = serverCpuSeconds(nginx) - nginxBefore;
  end.logins = occurrences(site.server.logText(), "Accepted password for ") - loginsBefore;
  return end;
}

// While it lives, no release is published over HTTPS: the players read the patch server's.
class NoReleaseOnTheWeb {
 public:
  explicit NoReleaseOnTheWeb(const PatchSite& site)
      : shown_(site.www / quorrel::web_release::kFolder.toStdString()),
        aside_(site.www / "release-aside") {
    fs::rename(shown_, aside_);
  }
  ~NoReleaseOnTheWeb() { fs::rename(aside_, shown_); }
  NoReleaseOnTheWeb(const NoReleaseOnTheWeb&) = delete;
  NoReleaseOnTheWeb& operator=(const NoReleaseOnTheWeb&) = delete;

 private:
  fs::path shown_, aside_;
};

void printCrowdRow(const char* road, const CrowdEnd& end, int players) {
  std::printf("| %s | %d of %d | %.1f | %d | %.2f | %d | %.2f |\n", road, end.done, players,
              end.lastDoneSeconds, end.logins, end.sshdCpuSeconds, end.filesFromThePatchServer,
              end.nginxCpuSeconds);
}

int benchCrowd(int players, size_t mebibytes) {
  // sshd as it comes: MaxStartups 10:30:100 drops logins beyond 10 under way.
  PatchSite site({}, NginxServer::Processes::kAsInProduction);
  const auto [old, updated] = publishThreePercentRelease(site, mebibytes);
  const pid_t sshd = serverProcess("sshd"), nginx = serverProcess("nginx");
  std::printf(
      "a crowd: %d players at once update an archive-like file of %s MB to a release with %s MB "
      "(%.1f %%) new, from nginx on this machine (a worker a core), sshd with its default "
      "MaxStartups; the release read from the patch server, then over HTTPS\n",
      players, megabytes(double(old.bytes)).c_str(), megabytes(double(updated.newBytes)).c_str(),
      100.0 * double(updated.newBytes) / double(updated.bytes));
  std::fflush(stdout);
  CrowdEnd fromThePatchServer;
  {
    const NoReleaseOnTheWeb hidden(site);
    fromThePatchServer = crowdRoad(site, players, sshd, nginx);
  }
  const CrowdEnd overHttps = crowdRoad(site, players, sshd, nginx);
  std::printf(
      "\n| the release read | players Done | seconds until the last is Done | logins to the patch "
      "server | sshd CPU s | files from the patch server | nginx CPU s |\n"
      "|---|---|---|---|---|---|---|\n");
  printCrowdRow("from the patch server (SFTP walk)", fromThePatchServer, players);
  printCrowdRow("over HTTPS", overHttps, players);
  for (const CrowdEnd* end : {&std::as_const(fromThePatchServer), &overHttps}) {
    if (!end->firstFailure.empty()) std::printf("\n%s\n", end->firstFailure.c_str());
    if (!end->whyThePatchServer.empty()) std::printf("\n%s", end->whyThePatchServer.c_str());
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: patch_bench update [MiB=1536] [rounds=1] | install [MiB=1536] "
               "[small=5000] | local [MiB=1536] | patchday [players=50] [MiB=512] | crowd "
               "[players=200] [MiB=64]\n");
  return 2;
}

size_t sizeArgument(const std::vector<std::string>& args, size_t index, size_t otherwise) {
  return args.size() > index ? std::stoul(args[index]) : otherwise;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (!SshdServer::available()) {
    std::fprintf(stderr, "needs root and OpenSSH's sshd\n");
    return 1;
  }
  try {
    giveUpAfter(4 * 3600);
    if (args[0] == "update")
      return benchUpdate(sizeArgument(args, 1, 1536), int(sizeArgument(args, 2, 1)));
    if (args[0] == "install")
      return benchInstall(sizeArgument(args, 1, 1536), int(sizeArgument(args, 2, 5000)));
    if (args[0] == "local") return benchLocal(sizeArgument(args, 1, 1536));
    if (args[0] == "patchday")
      return benchPatchDay(int(sizeArgument(args, 1, 50)), sizeArgument(args, 2, 512));
    if (args[0] == "crowd")
      return benchCrowd(int(sizeArgument(args, 1, 200)), sizeArgument(args, 2, 64));
    return usage();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "patch_bench: %s\n", error.what());
    return 1;
  }
}
