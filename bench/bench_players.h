#pragma once

// The players of the mirror and patch benchmarks: each the engine without a
// window in a process of its own (mirror_bench_player), so that its peak
// memory and CPU are its own; and the CPU the local servers spend on them.
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "bench_support.h"

namespace quorrel::bench {

fs::path madeFolder(const fs::path& folder);

// What every player of a run is given: where the patch server answers (sshd's
// port or a relay's in front of it) and what the player trusts.
struct PlayerSetup {
  int patchPort = 0;
  std::string remoteRoot;
  std::string caFile;
  std::string updateKey;
  // The launcher's web server, where a release may be published over HTTPS; none when empty.
  std::string webUrl;
};

// The flow a player runs: a fresh install, or the update of the game folder
// it holds.
enum class PlayerFlow { kInstall, kUpdate };

struct PlayerEnd {
  bool done = false;
  double seconds = 0;
  double cpuSeconds = 0;
  double peakMemoryMiB = 0;  // ru_maxrss
};

double cpuSecondsOf(const rusage& usage);

// One player's flow in a process of its own, with its own game folder, data
// home and state folder below `folder`, and the log of its process.
class Player {
 public:
  explicit Player(fs::path folder);
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  void start(const PlayerSetup& setup, PlayerFlow flow = PlayerFlow::kInstall);
  PlayerEnd wait();

  fs::path game() const { return folder_ / "game"; }
  std::string log() const;
  void remove() const { fs::remove_all(folder_); }

 private:
  fs::path logFile() const { return folder_ / "player.log"; }

  fs::path folder_;
  pid_t pid_ = -1;
  Clock::time_point started_;
};

// The server this process started as `name` (the fixtures fork and execute
// it themselves): the root of the server's processes.
pid_t serverProcess(const std::string& name);
// The CPU of a server so far: its processes' that still run, and through
// each one's cutime and cstime, that of those it reaped.
double serverCpuSeconds(pid_t root);
// sshd's connection processes end a little after their clients.
void waitForConnectionsToEnd(pid_t server);

}  // namespace quorrel::bench
