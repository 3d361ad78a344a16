#include "sync_observer.h"

#include <chrono>

#include "io_error.h"

namespace quorrel {

void logFailure(SyncObserver& observer, const std::exception& error) {
  observer.log(QString::fromUtf8(error.what()));
  if (const auto* io = dynamic_cast<const InOutError*>(&error); io && !io->cause().empty())
    observer.log(QString::fromUtf8(io->cause()));
}

namespace {

// Often enough for a window to answer a click at once; seldom enough to
// leave the reading its speed.
constexpr std::chrono::milliseconds kBetweenReadingTurns(20);

}  // namespace

std::function<void()> readingTurn(SyncObserver& observer, std::function<bool()> stopped) {
  using Clock = std::chrono::steady_clock;
  return [&observer, stopped = std::move(stopped), last = Clock::now()]() mutable {
    if (Clock::now() - last < kBetweenReadingTurns) return;
    observer.yield();
    last = Clock::now();
    if (stopped()) throw FlowStopping();
  };
}

}  // namespace quorrel
