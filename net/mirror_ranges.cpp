#include "mirror_ranges.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <list>
#include <utility>

#include "https_handle.h"
#include "manifest.h"
#include "mirror_connections.h"

namespace quorrel {

// Named, not anonymous: the fetches of MirrorRanges hold these.
namespace ranges {

// A mirror that fails this many ranges in a row is down or lacks the
// release, not busy.
constexpr int kFailuresInARow = 3;
// How often a range is asked again on a new connection after its own ended
// under it, before the mirror is blamed.
constexpr int kTriesOnNewConnections = 3;
// Ranges taken out of order wait for those before them; beyond this many
// the queue waits too, so a crowd of small ranges holds little.
constexpr std::size_t kMostAhead = 4096;

QByteArray rangeHeader(const ObjectRange& range) {
  return "bytes " + QByteArray::number(range.offset) + '-' +
         QByteArray::number(range.offset + range.length - 1) + '/' +
         QByteArray::number(range.objectSize);
}

enum class Stage { kWaiting, kInFlight, kDone, kFailed, kSkipped };

// Whether curl's `result` says the connection ended under the request: hosts
// end an HTTP/2 connection after so many requests (nginx after 1,000), with
// the requests in flight on it unanswered, and close idle ones. Nothing is
// wrong with the mirror; the request is asked again on a new connection.
bool connectionEnded(CURLcode result) {
  switch (result) {
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PARTIAL_FILE:  // curl 7.88's word for a stream that ended so
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

// mirrorFor()'s word for a range that only busy mirrors could bring now.
constexpr qsizetype kOnlyBusyMirrors = -2;

using Clock = std::chrono::steady_clock;

struct RangeState {
  Stage stage = Stage::kWaiting;
  int busyAnswers = 0;
  QStringList failures;  // each mirror's, for the error when none delivers
  QByteArray bytes;
  qsizetype mirror = -1;  // the one that delivered, or is asked
  std::vector<bool> failedBy;
  int newConnections = 0;  // tries after connections ended under it
};

// One request for one range, checked as its bytes arrive: the status, the
// range the answer says it holds, and never a byte beyond the range.
class RangeFetch {
 public:
  RangeFetch(const QString& url, const ObjectRange& range, std::size_t place, qsizetype mirror,
             const MirrorClient::Options& options, std::int64_t floor,
             const MirrorRanges::Watch& watch)
      : handle_(url, options.caFile, options.connectTimeout),
        range_(range),
        place_(place),
        mirror_(mirror),
        watch_(watch),
        stopped_(options.stopped) {
    handle_.set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(floor));
    handle_.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallTimeout.count()));
    handle_.set(CURLOPT_TIMEOUT_MS, MirrorClient::deadlineMs(range.length, floor, options));
    if (options.speedLimitBytesPerSecond > 0)
      handle_.set(CURLOPT_MAX_RECV_SPEED_LARGE,
                  static_cast<curl_off_t>(options.speedLimitBytesPerSecond));
    const QByteArray asked = QByteArray::number(range.offset) + '-' +
                             QByteArray::number(range.offset + range.length - 1);
    handle_.set(CURLOPT_RANGE, asked.constData());
    // A request waits for a connection it can share rather than open one more.
    handle_.set(CURLOPT_PIPEWAIT, 1L);
    handle_.set(CURLOPT_WRITEFUNCTION, &RangeFetch::writeBody);
    handle_.set(CURLOPT_WRITEDATA, this);
    bytes_.reserve(range.length);
  }

  CURL* easy() const { return handle_.get(); }
  const HttpsHandle& handle() const { return handle_; }
  long status() const { return handle_.status(); }
  std::size_t place() const { return place_; }
  qsizetype mirror() const { return mirror_; }
  QByteArray takeBytes() { return std::move(bytes_); }
  std::int64_t bytesArrived() const { return bytes_.size(); }
  bool ignoresRanges() const { return ignoresRanges_; }
  std::exception_ptr writeError() const { return writeError_; }

  // Why the finished request did not bring the range, or empty when it did.
  QString problem(CURLcode result) {
    if (!reason_.isEmpty()) return reason_;
    if (result != CURLE_OK) return handle_.reason(result);
    if (const QString answer = answerProblem(); !answer.isEmpty()) return answer;
    if (bytes_.size() != range_.length)
      return QStringLiteral("%1 of the %2 bytes from byte %3 arrived")
          .arg(bytes_.size())
          .arg(range_.length)
          .arg(range_.offset);
    return {};
  }

  // How long the answer kept the request waiting, and how long its bytes
  // then took, in microseconds.
  std::pair<curl_off_t, curl_off_t> timing() const {
    curl_off_t sent = 0, first = 0, total = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_PRETRANSFER_TIME_T, &sent);
    curl_easy_getinfo(handle_.get(), CURLINFO_STARTTRANSFER_TIME_T, &first);
    curl_easy_getinfo(handle_.get(), CURLINFO_TOTAL_TIME_T, &total);
    return {first - sent, total - first};
  }

 private:
  // A whole object is taken for a range of all of it; any other answer than
  // the range asked for is not: a host that ignores ranges would send a
  // whole pack for every range of it.
  QString answerProblem() {
    const long status = handle_.status();
    if (status == 200 && range_.offset == 0 && range_.length == range_.objectSize) return {};
    if (status == 200) {
      ignoresRanges_ = true;
      return QStringLiteral("the mirror ignores range requests");
    }
    if (status != 206) return QStringLiteral("HTTP status %1").arg(status);
    curl_header* header = nullptr;
    if (curl_easy_header(handle_.get(), "Content-Range", 0, CURLH_HEADER, -1, &header) !=
            CURLHE_OK ||
        QByteArray(header->value).trimmed() != rangeHeader(range_))
      return QStringLiteral("the answer is not the range asked for (%1)")
          .arg(QString::fromLatin1(rangeHeader(range_)));
    return {};
  }

  static size_t writeBody(char* data, size_t, size_t count, void* opaque) {
    auto& fetch = *static_cast<RangeFetch*>(opaque);
    try {
      return fetch.write(data, static_cast<qsizetype>(count)) ? count : 0;
    } catch (...) {
      fetch.writeError_ = std::current_exception();
      return 0;
    }
  }

  bool write(const char* data, qsizetype count) {
    if (stopped_ && stopped_()) {
      reason_ = QStringLiteral("the fetch was stopped");
      return false;
    }
    if (!checked_) {
      checked_ = true;
      reason_ = answerProblem();
      if (!reason_.isEmpty()) return false;
    }
    if (bytes_.size() + count > range_.length) {
      reason_ =
          QStringLiteral("the answer is longer than the %1 bytes asked for").arg(range_.length);
      return false;
    }
    bytes_.append(data, count);
    if (watch_.arrived) watch_.arrived(count);
    return true;
  }

  HttpsHandle handle_;
  ObjectRange range_;
  std::size_t place_;
  qsizetype mirror_;
  const MirrorRanges::Watch& watch_;
  std::function<bool()> stopped_;
  QByteArray bytes_;
  bool checked_ = false;
  bool ignoresRanges_ = false;
  QString reason_;
  std::exception_ptr writeError_;
};

}  // namespace ranges

using namespace ranges;

struct MirrorRanges::Fetches {
  Fetches(MirrorClient& client, QStringList mirrors, std::vector<ObjectRange> ranges, Watch watch)
      : client(client),
        mirrors(std::move(mirrors)),
        ranges(std::move(ranges)),
        watch(std::move(watch)),
        states(this->ranges.size()),
        left(this->mirrors.size(), false),
        failuresInARow(this->mirrors.size(), 0),
        restUntil(this->mirrors.size()) {
    for (RangeState& state : states) state.failedBy.assign(this->mirrors.size(), false);
    curl_multi_setopt(client.connections_->multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS,
                      kMostConnections);
    if (client.options_.speedLimitBytesPerSecond > 0) inFlightLimit = 1;
  }

  MirrorClient& client;
  QStringList mirrors;
  std::vector<ObjectRange> ranges;
  Watch watch;
  std::vector<RangeState> states;
  std::vector<bool> left;  // mirrors asked for no more ranges
  std::vector<int> failuresInARow;
  std::vector<Clock::time_point> restUntil;  // busy mirrors are not asked before
  Clock::time_point announcedRest;           // the end of the last wait shown
  std::list<std::unique_ptr<RangeFetch>> active;
  std::size_t next = 0;
  std::int64_t held = 0;  // bytes of ranges in flight or done and not taken
  int inFlightLimit = 2;
  std::size_t lastTaken = SIZE_MAX;

  ~Fetches() {
    for (const auto& fetch : active)
      curl_multi_remove_handle(client.connections_->multi.get(), fetch->easy());
  }

  // The first mirror that may be asked for the range now; kOnlyBusyMirrors
  // when the only ones left rest after a busy answer, -1 when none is left.
  qsizetype mirrorFor(const RangeState& state) const {
    qsizetype found = -1;
    for (qsizetype i = 0; i < mirrors.size(); ++i) {
      if (left[i] || state.failedBy[i]) continue;
      if (restUntil[i] <= Clock::now()) return i;
      found = kOnlyBusyMirrors;
    }
    return found;
  }

  void rest(std::size_t place, qsizetype mirror, std::chrono::seconds wait, const QString& why) {
    const std::chrono::seconds spread = spreadOut(wait);
    restUntil[mirror] = std::max(restUntil[mirror], Clock::now() + spread);
    states[place].stage = Stage::kWaiting;
    if (watch.note)
      watch.note(QStringLiteral("The mirror %1 is busy: %2; it is asked again in %3 s")
                     .arg(mirrors[mirror], why)
                     .arg(spread.count()));
  }

  // Shows the wait once when the next range has only busy mirrors left.
  void announceRest() {
    const RangeState& state = states[next];
    if (state.stage != Stage::kWaiting || mirrorFor(state) != kOnlyBusyMirrors) return;
    Clock::time_point soonest = Clock::time_point::max();
    for (qsizetype i = 0; i < mirrors.size(); ++i)
      if (!left[i] && !state.failedBy[i]) soonest = std::min(soonest, restUntil[i]);
    if (soonest == announcedRest) return;
    announcedRest = soonest;
    if (watch.waiting)
      watch.waiting(std::chrono::ceil<std::chrono::seconds>(soonest - Clock::now()),
                    state.busyAnswers + 1, MirrorRanges::kBusyAnswers + 1);
  }

  void leave(qsizetype mirror, const QString& why) {
    if (left[mirror]) return;
    left[mirror] = true;
    if (watch.note)
      watch.note(QStringLiteral("The mirror %1 is asked for no more chunks: %2")
                     .arg(mirrors[mirror], why));
  }

  void fail(std::size_t place, qsizetype mirror, const QString& why) {
    if (watch.note)
      watch.note(QStringLiteral("The mirror %1 failed for bytes %2 to %3 of %4: %5")
                     .arg(mirrors[mirror])
                     .arg(ranges[place].offset)
                     .arg(ranges[place].offset + ranges[place].length - 1)
                     .arg(ranges[place].path, why));
    RangeState& state = states[place];
    state.failedBy[mirror] = true;
    state.failures << mirrors[mirror] + QStringLiteral(": ") + why;
    state.stage = Stage::kWaiting;
    if (++failuresInARow[mirror] == kFailuresInARow)
      leave(mirror, QStringLiteral("it failed %1 ranges in a row").arg(kFailuresInARow));
  }

  // Starts the ranges from the next one on, in order, while the limits allow.
  void launch() {
    for (std::size_t place = next; place < ranges.size() && place < next + kMostAhead; ++place) {
      if (int(active.size()) >= inFlightLimit) return;
      RangeState& state = states[place];
      if (state.stage != Stage::kWaiting) continue;
      const qsizetype mirror = mirrorFor(state);
      if (mirror == kOnlyBusyMirrors) continue;
      if (mirror < 0) {
        state.stage = Stage::kFailed;
        continue;
      }
      // The next range always starts: those after it wait for it to be taken.
      if (place > next && held + ranges[place].length > kMaxBytesHeld) return;
      start(place, mirror);
    }
  }

  void start(std::size_t place, qsizetype mirror) {
    const MirrorClient::Options& options = client.options_;
    // The connections share the link: each may send its share of the floor.
    const std::int64_t floor =
        std::max<std::int64_t>(1, MirrorClient::speedFloor(options) / kMostConnections);
    auto fetch =
        std::make_unique<RangeFetch>(manifest::mirrorUrl(mirrors[mirror], ranges[place].path),
                                     ranges[place], place, mirror, options, floor, watch);
    if (curl_multi_add_handle(client.connections_->multi.get(), fetch->easy()) != CURLM_OK)
      throw HttpError("The HTTP client cannot be created");
    states[place].stage = Stage::kInFlight;
    states[place].mirror = mirror;
    held += ranges[place].length;
    active.push_back(std::move(fetch));
  }

  void finished(CURL* easy, CURLcode result) {
    const auto found = std::find_if(active.begin(), active.end(),
                                    [easy](const auto& fetch) { return fetch->easy() == easy; });
    if (found == active.end()) return;
    std::unique_ptr<RangeFetch> fetch = std::move(*found);
    active.erase(found);
    curl_multi_remove_handle(client.connections_->multi.get(), easy);
    if (fetch->writeError()) std::rethrow_exception(fetch->writeError());
    const std::size_t place = fetch->place();
    const qsizetype mirror = fetch->mirror();
    const QString why = fetch->problem(result);
    if (why.isEmpty()) {
      states[place].bytes = fetch->takeBytes();
      states[place].stage = Stage::kDone;
      failuresInARow[mirror] = 0;
      adaptInFlight(fetch->timing());
      return;
    }
    held -= ranges[place].length;
    if (watch.wasted && fetch->bytesArrived() > 0) watch.wasted(fetch->bytesArrived());
    if (const std::optional<std::chrono::seconds> wait = busyWait(fetch->handle(), result);
        wait && states[place].busyAnswers++ < MirrorRanges::kBusyAnswers) {
      rest(place, mirror, *wait, why);
      return;
    }
    if (connectionEnded(result) && states[place].newConnections++ < kTriesOnNewConnections) {
      states[place].stage = Stage::kWaiting;
      return;
    }
    // A mirror that cannot be trusted or reached, or would send whole packs,
    // fails every range alike.
    if (fetch->ignoresRanges() ||
        (result != CURLE_OK && (refusesTrust(result) || neverReached(result, fetch->status()))))
      leave(mirror, why);
    fail(place, mirror, why);
  }

  // Enough requests in flight that the link never waits for an answer: as
  // many as the time an answer keeps a request waiting covers the time its
  // bytes take, and one more; under the player's cap one at a time, the
  // cap's own.
  void adaptInFlight(std::pair<curl_off_t, curl_off_t> timing) {
    if (client.options_.speedLimitBytesPerSecond > 0) {
      inFlightLimit = 1;
      return;
    }
    const auto [waited, took] = timing;
    const int wanted =
        std::clamp(1 + int(std::ceil(double(waited) / double(std::max<curl_off_t>(took, 1000)))), 2,
                   kMostInFlight);
    inFlightLimit += wanted > inFlightLimit ? 1 : wanted < inFlightLimit ? -1 : 0;
  }

  void pump(const std::function<void()>& whileWaiting) {
    CURLM* multi = client.connections_->multi.get();
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) throw HttpError("The HTTP client failed");
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi, &queued))
      if (message->msg == CURLMSG_DONE) finished(message->easy_handle, message->data.result);
    launch();
    announceRest();
    // A range still waiting after launch() waits for a busy mirror's rest to end.
    if (states[next].stage == Stage::kInFlight || states[next].stage == Stage::kWaiting) {
      curl_multi_poll(multi, nullptr, 0, kTurnMs, nullptr);
      if (whileWaiting) whileWaiting();
    }
  }
};

MirrorRanges::MirrorRanges(MirrorClient& client, QStringList mirrors,
                           std::vector<ObjectRange> ranges, Watch watch)
    : fetches_(new Fetches{client, std::move(mirrors), std::move(ranges), std::move(watch)}) {
  Fetches& f = *fetches_;
  f.states.resize(f.ranges.size());
  for (RangeState& state : f.states) state.failedBy.assign(f.mirrors.size(), false);
  f.left.assign(f.mirrors.size(), false);
  f.failuresInARow.assign(f.mirrors.size(), 0);
  if (client.options_.speedLimitBytesPerSecond > 0) f.inFlightLimit = 1;
}

MirrorRanges::~MirrorRanges() = default;

MirrorRanges::Delivery MirrorRanges::take() {
  Fetches& f = *fetches_;
  if (f.next >= f.ranges.size()) throw HttpError("No range is left to take");
  f.launch();
  while (f.states[f.next].stage == Stage::kInFlight || f.states[f.next].stage == Stage::kWaiting) {
    f.pump(f.client.options_.whileWaiting);
    if (f.states[f.next].stage == Stage::kWaiting) f.launch();
  }
  RangeState& state = f.states[f.next];
  f.lastTaken = f.next++;
  if (state.stage == Stage::kFailed)
    throw HttpError(QStringLiteral("No mirror delivered the range: %1")
                        .arg(state.failures.join("; "))
                        .toStdString());
  f.held -= f.ranges[f.lastTaken].length;
  state.stage = Stage::kSkipped;
  return {std::exchange(state.bytes, {}), f.mirrors[state.mirror]};
}

void MirrorRanges::refuseLast(const QString& why) {
  Fetches& f = *fetches_;
  if (f.lastTaken == SIZE_MAX) return;
  const qsizetype mirror = f.states[f.lastTaken].mirror;
  f.leave(mirror, why);
  f.fail(f.lastTaken, mirror, why);
  f.next = f.lastTaken;
  f.lastTaken = SIZE_MAX;
}

void MirrorRanges::skipTo(std::size_t end) {
  Fetches& f = *fetches_;
  for (; f.next < end && f.next < f.ranges.size(); ++f.next) {
    RangeState& state = f.states[f.next];
    if (state.stage == Stage::kDone || state.stage == Stage::kInFlight)
      f.held -= f.ranges[f.next].length;
    if (state.stage == Stage::kInFlight) {
      const auto found = std::find_if(f.active.begin(), f.active.end(),
                                      [&](const auto& fetch) { return fetch->place() == f.next; });
      curl_multi_remove_handle(f.client.connections_->multi.get(), (*found)->easy());
      f.active.erase(found);
    }
    state.bytes.clear();
    state.stage = Stage::kSkipped;
  }
}

std::size_t MirrorRanges::next() const {
  return fetches_->next;
}

}  // namespace quorrel
