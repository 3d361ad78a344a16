// Downloads one large random file from a local sshd, alternately with
// libqsshlib into a file it writes itself, with libqsshlib into a stream of
// the caller's (its write callback, here writing the same file), as the
// launcher fetches a game file (through its session into the file's partial
// copy, hashed on the way and checked against the file's digest, then put in
// place) and with OpenSSH's sftp client, and prints the throughput of each,
// their ratios and the library's peak memory.
// Usage: sftp_download_bench [MiB] [rounds]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QFile>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "game_folder.h"
#include "qsshlib_binding.h"
#include "sftp_session.h"
#include "sha256.h"
#include "sshd_server.h"

namespace fs = std::filesystem;
using quorrel::QsshlibBinding;
using quorrel::bench::acceptKey;
using quorrel::bench::answerPassword;
using quorrel::testing::runCommand;
using quorrel::testing::SshdServer;

namespace {

using Clock = std::chrono::steady_clock;

// Writes `mebibytes` blocks of 1 << 17 64-bit words, 1 MiB each, so the default 1024 gives a 1 GiB
// file; the fixed seed makes every run write the same bytes.
void makeRandomFile(const fs::path& path, size_t mebibytes) {
  std::mt19937_64 generator(42);
  std::vector<uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary);
  for (size_t written = 0; written < mebibytes; ++written) {
    for (uint64_t& word : block) word = generator();
    out.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(uint64_t));
  }
}

double seconds(Clock::duration elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

// The caller's stream: each block written at its offset into the file whose
// descriptor the context's tag holds.
int32_t writeAtOffset(uint64_t offset, const void* data, int32_t length, TSshLibContext* ctx) {
  // The descriptor travels through the 64-bit tag that libraryDownload set, and pwrite at the
  // given offset means blocks need not arrive in order and the descriptor's own position is never
  // used.
  const int fd = static_cast<int>(ctx->Tag);
  const ssize_t written =
      ::pwrite(fd, data, static_cast<size_t>(length), static_cast<off_t>(offset));
  // Only a block written whole reports its length; a short or failed write returns 0.
  return written == length ? length : 0;
}

// File lets the library open and write the local path itself; Stream hands it no path, so every
// block goes through writeAtOffset.
enum class Target { File, Stream };

double libraryDownload(SshdServer& server, const std::string& remote, const fs::path& local,
                       Target target) {
  QsshlibBinding& lib = QsshlibBinding::instance();
  TSshLibContext ctx{};
  ctx.structsize = sizeof ctx;
  ctx.timeoutticks = ctx.connectiontimeoutticks = 60000;
  ctx.getpassword_callback = answerPassword;
  ctx.verify_host_key_callback = acceptKey;
  ctx.write_to_stream = writeAtOffset;
  // Only the Stream target opens the file here, truncating it; File leaves -1 in the tag.
  const int fd = target == Target::Stream
                     ? ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                     : -1;
  ctx.Tag = static_cast<uint64_t>(fd);
  lib.qssh_initcontext(0, &ctx);
  if (lib.qsftp_connect(server.host().c_str(), SshdServer::user().c_str(), server.port(), "",
                        &ctx) != 0) {
    std::fprintf(stderr, "connect failed: %s\n", ctx.fxp_error_message);
    std::exit(1);
  }
  // The clock starts after connecting, so the handshake and authentication stay out of the figure
  // and only the transfer is timed.
  const auto start = Clock::now();
  const int32_t result =
      lib.qsftp_getfile(remote.c_str(), target == Target::File ? local.c_str() : nullptr, 0, &ctx);
  const double elapsed = seconds(Clock::now() - start);
  if (fd >= 0) ::close(fd);
  // Only 1 counts as success here; any other result ends the benchmark, after the descriptor has
  // been closed.
  if (result != 1) {
    std::fprintf(stderr, "download failed: %s\n", ctx.fxp_error_message);
    std::exit(1);
  }
  lib.qsftp_close(&ctx);
  lib.qsshfree(&ctx);
  return elapsed;
}

// The launcher's road: its session delivers the file into the game folder's
// partial copy of it, which hashes the bytes as they come and takes the place
// of the file only with the expected digest.
double launcherFetch(SshdServer& server, const std::string& remote, const fs::path& folder,
                     const QByteArray& sha256, int64_t size) {
  quorrel::TSftpSession session(false);
  session.SetHostName(server.host());
  session.SetUserName(SshdServer::user());
  session.SetPassword(SshdServer::password());
  session.SetPort(server.port());
  // Every host key is accepted, so this road needs no known-hosts file.
  session.OnVerifyHostKey = [](const char*, int32_t, const char*, int32_t, bool&) { return true; };
  session.Connect();
  const quorrel::GameFolder game(QString::fromStdString(folder.string()));
  // As with the library, connecting happens before the clock starts; the timed span covers
  // delivery, hashing and putting the file in place.
  const auto start = Clock::now();
  game.replaceFile(
      QStringLiteral("big.bin"), size, std::nullopt,
      [&](quorrel::TStream& stream, int64_t) { session.DownloadStream(remote, stream, false); },
      sha256);
  return seconds(Clock::now() - start);
}

double opensshDownload(SshdServer& server, const std::string& remote, const fs::path& local,
                       const fs::path& key, const fs::path& knownHosts) {
  // Unlike the library timings, this span includes starting the sftp process and its whole SSH
  // handshake, which weighs most on small sizes.
  const auto start = Clock::now();
  const auto result =
      runCommand({"sftp", "-q", "-b", "-", "-i", key.string(), "-o",
                  "UserKnownHostsFile=" + knownHosts.string(), "-o", "StrictHostKeyChecking=yes",
                  "-o", "BatchMode=yes", "-P", std::to_string(server.port()),
                  SshdServer::user() + "@" + server.host()},
                 "get " + remote + " " + local.string() + "\n", std::chrono::seconds(600));
  const double elapsed = seconds(Clock::now() - start);
  if (result.exitCode != 0) {
    std::fprintf(stderr, "sftp failed: %s\n", result.err.c_str());
    std::exit(1);
  }
  return elapsed;
}

long peakMemoryKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is in kilobytes; RUSAGE_SELF leaves out children, so the sftp processes are
  // not counted.
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults: 1024 MiB over 3 rounds.
  const size_t mebibytes = argc > 1 ? std::stoul(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  if (!SshdServer::available()) {
    std::fprintf(stderr, "needs root and OpenSSH's sshd\n");
    return 1;
  }
  SshdServer server;
  const fs::path source = server.dataDir() / "big.bin";
  makeRandomFile(source, mebibytes);
  server.chownToUser(source);
  // The remote path is built from the server's view of the data directory, which need not match
  // the local path of source.
  const std::string remote = server.remoteDataDir() + "/big.bin";
  const fs::path scratch = server.dataDir().parent_path();
  const fs::path key = server.clientKeyFile("");
  const fs::path knownHosts = scratch / "bench_known_hosts";
  // This ed25519 line is the only host key opensshDownload's strict checking will accept.
  std::ofstream(knownHosts) << server.knownHostsLine("ed25519") << "\n";
  const fs::path target = scratch / "downloaded.bin";

  // Bytes in the file: 1024 MiB is 1073741824, so a 2 s download prints 536.9 MB/s, as rates use
  // decimal megabytes.
  const double size = static_cast<double>(mebibytes) * 1024 * 1024;
  QFile sourceFile(QString::fromStdString(source.string()));
  quorrel::Sha256 digest;
  // The digest is taken once, before any round, and given to every launcher fetch.
  if (!sourceFile.open(QIODevice::ReadOnly) || !digest.addData(sourceFile)) {
    std::fprintf(stderr, "cannot read %s\n", source.c_str());
    return 1;
  }
  const QByteArray sha256 = digest.result();
  const fs::path launcherFolder = scratch / "game";
  fs::create_directories(launcherFolder);
  const auto fileSize = static_cast<int64_t>(fs::file_size(source));

  // Best means the shortest time of each method over the rounds; 1e9 seconds is a start any real
  // round beats.
  double libraryBest = 1e9, streamBest = 1e9, launcherBest = 1e9, opensshBest = 1e9;
  std::printf("downloading %zu MiB from a local sshd, %d rounds, alternating\n", mebibytes, rounds);
  // Each round runs the four methods in turn, so a slowdown of the machine tends to touch all of
  // them rather than one.
  for (int round = 1; round <= rounds; ++round) {
    const double library = libraryDownload(server, remote, target, Target::File);
    // Removing the target before the next method runs keeps each download from starting with an
    // existing copy.
    fs::remove(target);
    const double stream = libraryDownload(server, remote, target, Target::Stream);
    // Only the stream download is compared with the source here; the launcher's fetch is checked
    // by its digest.
    if (!quorrel::bench::sameContent(source, target)) {
      std::fprintf(stderr, "the stream download differs from the file\n");
      return 1;
    }
    fs::remove(target);
    const double launcher = launcherFetch(server, remote, launcherFolder, sha256, fileSize);
    fs::remove(launcherFolder / "big.bin");
    const double openssh = opensshDownload(server, remote, target, key, knownHosts);
    fs::remove(target);
    std::printf(
        "round %d: libqsshlib into a file %.1f MB/s, into a stream %.1f MB/s, the launcher's "
        "checked fetch %.1f MB/s, OpenSSH sftp %.1f MB/s\n",
        round, size / library / 1e6, size / stream / 1e6, size / launcher / 1e6,
        size / openssh / 1e6);
    libraryBest = std::min(libraryBest, library);
    streamBest = std::min(streamBest, stream);
    launcherBest = std::min(launcherBest, launcher);
    opensshBest = std::min(opensshBest, openssh);
  }
  // Each ratio divides OpenSSH's best time by the method's, which equals the throughput ratio:
  // sftp at 4 s and a library download at 2 s print 2.00 x, above 1 meaning faster than sftp.
  std::printf(
      "best: libqsshlib into a file %.1f MB/s (%.2f x sftp), into a stream %.1f MB/s (%.2f x "
      "sftp), the launcher's checked fetch %.1f MB/s (%.2f x sftp), OpenSSH sftp %.1f MB/s\n",
      size / libraryBest / 1e6, opensshBest / libraryBest, size / streamBest / 1e6,
      opensshBest / streamBest, size / launcherBest / 1e6, opensshBest / launcherBest,
      size / opensshBest / 1e6);
  // The peak covers everything this process did, including generating and hashing the source file,
  // not only the downloads.
  std::printf("peak memory of this process (library side): %.1f MiB\n", peakMemoryKiB() / 1024.0);
  return 0;
}
