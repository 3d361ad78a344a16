/*
 * Runs each benchmark player as a child process and measures the CPU that local servers spend on
 * them. A Player writes its log to a file below its folder, and start must come before wait. After
 * wait reaps the child, wait4's rusage gives the player's own CPU time and peak memory. For
 * servers, the code reads /proc each time it is asked. It finds a server among this process's
 * children by name, then walks that server's descendants and sums their CPU time.
 */
#include "bench_players.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "sshd_server.h"

namespace quorrel::bench {

using testing::SshdServer;

fs::path madeFolder(const fs::path& folder) {
  fs::create_directories(folder);
  return folder;
}

double cpuSecondsOf(const rusage& usage) {
  // Adds user and system time. For example, 1 s 500000 µs of user time plus 0.25 s of system time
  // gives 1.75 s.
  const auto toSeconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

// -- the players ---------------------------------------------------------------

Player::Player(fs::path folder) : folder_(madeFolder(std::move(folder))) {
  fs::create_directories(game());
}

void Player::start(const PlayerSetup& setup, PlayerFlow flow) {
  // /dev/null becomes the player's standard input, and the log receives both its output and its
  // errors. Both descriptors are closed here once spawn returns.
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int log = ::open(logFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (nothing < 0 || log < 0) throw BenchError("cannot open the player's log");
  std::vector<std::string> arguments = {MIRROR_BENCH_PLAYER,
                                        SshdServer::host(),
                                        std::to_string(setup.patchPort),
                                        setup.remoteRoot,
                                        game().string(),
                                        (folder_ / "data-home").string(),
                                        (folder_ / "state").string(),
                                        setup.caFile,
                                        setup.updateKey};
  arguments.push_back(flow == PlayerFlow::kUpdate ? "update" : "install");
  if (!setup.webUrl.empty()) arguments.push_back(setup.webUrl);
  // The clock starts before the spawn, so the measured time includes starting the process.
  started_ = Clock::now();
  pid_ = testing::spawn(MIRROR_BENCH_PLAYER, arguments, nothing, log, log, false);
  ::close(nothing);
  ::close(log);
}

PlayerEnd Player::wait() {
  int status = 0;
  rusage usage{};
  // wait4 is retried when a signal interrupts it; it stops on success or on any other error.
  while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // A player counts as done only if it exited normally with status 0; a player killed by a signal
  // does not. ru_maxrss is in KiB on Linux, so dividing by 1024 gives MiB.
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, seconds(Clock::now() - started_),
          cpuSecondsOf(usage), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

std::string Player::log() const {
  std::ifstream in(logFile(), std::ios::binary);
  // Returns an empty string if the log cannot be opened.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// -- the servers' CPU ----------------------------------------------------------

namespace {

struct ProcessStat {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;
  // Its own and that of the children it reaped: utime, stime, cutime, cstime.
  double cpuSeconds = 0;
};

// Fields of /proc/<pid>/stat after the name, which may hold spaces: the state
// first, then the parent; utime, stime, cutime and cstime at 11 to 14.
std::optional<ProcessStat> statOf(const fs::path& folder) {
  std::ifstream file(folder / "stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // rfind is used so a name that itself contains ')' still ends at the last parenthesis. A process
  // that vanished leaves an empty text, and that case returns nothing.
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  // close + 2 skips the ") " after the name, so field 0 is the state and field 1 is the parent's
  // pid.
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
  if (field.size() < 15) return std::nullopt;
  double ticks = 0;
  for (int index = 11; index <= 14; ++index) ticks += std::stod(field[index]);
  // The pid comes from the leading digits of the text. Ticks are converted to seconds with the
  // clock tick rate, so 250 ticks at 100 Hz is 2.5 s.
  return ProcessStat{std::stoi(text), std::stoi(field[1]), text.substr(open + 1, close - open - 1),
                     ticks / static_cast<double>(::sysconf(_SC_CLK_TCK))};
}

std::vector<ProcessStat> allProcesses() {
  std::vector<ProcessStat> processes;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries under /proc are processes; entries such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (const std::optional<ProcessStat> stat = statOf(entry.path())) processes.push_back(*stat);
  }
  return processes;
}

// Walks one snapshot of /proc depth-first from `root`, with `parents` as the stack. The result
// includes the root if it is still running. If the root has ended, the result is empty.
std::vector<ProcessStat> treeOf(pid_t root) {
  const std::vector<ProcessStat> processes = allProcesses();
  std::vector<ProcessStat> tree;
  std::vector<pid_t> parents = {root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const ProcessStat& process : processes)
      if (process.pid == parent)
        tree.push_back(process);
      else if (process.parent == parent)
        parents.push_back(process.pid);
  }
  return tree;
}

}  // namespace

pid_t serverProcess(const std::string& name) {
  for (const ProcessStat& process : allProcesses())
    if (process.parent == ::getpid() && process.name == name) return process.pid;
  throw BenchError("no " + name + " process found");
}

double serverCpuSeconds(pid_t root) {
  const std::vector<ProcessStat> tree = treeOf(root);
  // Descendants that have ended count only if an ancestor still running has reaped them, since
  // their time then appears in that ancestor's cutime and cstime.
  return std::accumulate(tree.begin(), tree.end(), 0.0,
                         [](double sum, const ProcessStat& stat) { return sum + stat.cpuSeconds; });
}

void waitForConnectionsToEnd(pid_t server) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // More than one entry means connection processes remain under the server. The loop polls every
  // 20 ms and gives up silently after 30 s.
  while (treeOf(server).size() > 1 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace quorrel::bench
