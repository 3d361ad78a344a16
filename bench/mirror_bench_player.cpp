// One player's fresh install, or update of the game folder it holds, by the
// engine, without a window, in a process of its own: what mirror_bench and
// patch_bench start, alone on a slow link or fifty at once on patch day. Its
// peak memory is the engine's alone.
//
//   mirror_bench_player HOST PORT REMOTE_ROOT GAME_FOLDER DATA_HOME STATE_FOLDER CA_FILE
//                       UPDATE_KEY [install|update [WEB_URL]]
//
// Logs in with the test account, trusts the mirrors' certificates through
// CA_FILE and takes only a release that UPDATE_KEY signed. DATA_HOME is where
// the host key is remembered, STATE_FOLDER the per-user state folder. Runs an
// install unless told otherwise; with WEB_URL, the launcher's web server where
// the release may be published over HTTPS. Prints the flow's log, which tells where each
// file came from, and exits with 0 only when the flow ended Done; otherwise
// with 1 and how it ended.
#include <sys/prctl.h>

#include <csignal>
#include <iostream>
#include <string>

#include "sshd_server.h"
#include "sync_engine.h"
#include "user_data_home.h"

namespace quorrel::bench {
namespace {

// Prints the flow's log as it goes.
struct LoggingObserver : SyncObserver {
  void yield() override {}
  void log(const QString& line) override { std::cout << line.toStdString() << '\n'; }
  bool mayInstallInto(const QString&) override { return true; }
  void connecting(FlowKind) override {}
  void listed(FlowKind, fxp_names*) override {}
  void walked(FlowKind, const QStringList&) override {}
  void fetchingBegins(const FlowProgress&) override {}
  void fileStarted(FlowKind, const FileToSync&) override {}
  void progressed(const FlowProgress&) override {}
  void retryWaits(RetryCause, size_t, size_t, std::chrono::seconds) override {}
};

LauncherConfig configOf(char** argv) {
  LauncherConfig config;
  config.patchHost = QString::fromLocal8Bit(argv[0]);
  config.patchPort = std::stoi(argv[1]);
  config.patchAccount = QString::fromStdString(testing::SshdServer::user());
  config.caFile = QString::fromLocal8Bit(argv[6]);
  config.updatePublicKey = QString::fromLocal8Bit(argv[7]);
  if (argv[8] && argv[9]) config.webUrl = QString::fromLocal8Bit(argv[9]);
  return config;
}

// How a flow that did not end Done ended, for the benchmark to show.
std::string whyNotDone(const FlowResult& result) {
  switch (result.end) {
    case FlowEnd::Done:
      return "Done";
    case FlowEnd::Stopped:
      return "Stopped";
    case FlowEnd::FolderBusy:
      return "FolderBusy: another flow holds the game folder";
    case FlowEnd::ProtectedFolder:
      return "ProtectedFolder";
    case FlowEnd::InstallDeclined:
      return "InstallDeclined";
    case FlowEnd::NoConnection:
      return "NoConnection: the patch server could not be reached or listed";
    case FlowEnd::NoRoom:
      return "NoRoom: " + std::to_string(result.shortfall.needed) + " bytes needed, " +
             std::to_string(result.shortfall.free) + " free";
    case FlowEnd::Untrusted:
      return "Untrusted: the release was refused, reason " +
             std::to_string(static_cast<int>(result.refusal.reason)) + " of ReleaseRefusal";
    case FlowEnd::UnwritableFolder:
      return "UnwritableFolder";
    case FlowEnd::FileFailed:
      return "FileFailed: " + result.failure.toStdString();
  }
  return "the flow's end " + std::to_string(static_cast<int>(result.end));
}

int runFlow(char** argv, FlowKind kind) {
  testing::setUserDataHome(argv[4]);
  ThreadSleeper sleeper;
  SteadyClock clock;
  LoggingObserver observer;
  SyncEngine engine(
      configOf(argv),
      EngineServices{QsshlibBinding::instance(), sleeper, clock, QString::fromLocal8Bit(argv[5])},
      observer);
  std::string end;
  try {
    const FlowResult result =
        engine.run({kind, QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[2])});
    if (result.end == FlowEnd::Done) return 0;
    end = whyNotDone(result);
  } catch (const std::exception& error) {
    end = error.what();
  }
  std::cout << "mirror_bench_player: the " << (kind == FlowKind::Install ? "install" : "update")
            << " failed: " << end << std::endl;
  return 1;
}

}  // namespace
}  // namespace quorrel::bench

int main(int argc, char** argv) {
  const std::string flow = argc >= 10 ? argv[9] : "install";
  if (argc < 9 || argc > 11 || (flow != "install" && flow != "update")) {
    std::cerr << "usage: mirror_bench_player HOST PORT REMOTE_ROOT GAME_FOLDER DATA_HOME "
                 "STATE_FOLDER CA_FILE UPDATE_KEY [install|update [WEB_URL]]\n";
    return 2;
  }
  // A benchmark that dies leaves no player behind that goes on downloading.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  return quorrel::bench::runFlow(
      argv + 1, flow == "install" ? quorrel::FlowKind::Install : quorrel::FlowKind::Update);
}
