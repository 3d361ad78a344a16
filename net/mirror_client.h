#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "http_client.h"
#include "stream.h"

namespace quorrel {

// A mirror that is not to be trusted with any object: its certificate was
// refused, or it sent the launcher away from HTTPS. Unlike a missing or wrong
// object, a busy or silent mirror, it fails every object of the flow alike.
class MirrorUntrusted : public HttpError {
 public:
  using HttpError::HttpError;
};

// A mirror that could not be reached at all: no connection, or no TLS
// handshake, in the connect timeout. Asking it again for the next object
// would cost the same wait again.
class MirrorUnreachable : public HttpError {
 public:
  using HttpError::HttpError;
};

// A mirror that is up but turns requests away for now, as a host does under
// a crowd: it answered 429 or 503, or took the connection and did not end
// the TLS handshake in time. It is worth asking again after wait(), and the
// next mirror meanwhile; leaving it for the patch server would send the
// crowd to the one host that must not take it.
class MirrorBusy : public HttpError {
 public:
  MirrorBusy(const std::string& what, std::chrono::seconds wait) : HttpError(what), wait_(wait) {}
  std::chrono::seconds wait() const { return wait_; }

 private:
  std::chrono::seconds wait_;
};

// `wait` stretched by a random share of up to as much again: launchers
// started together, turned away together, come back apart.
std::chrono::seconds spreadOut(std::chrono::seconds wait);

// The web client of the game files' mirrors: static HTTPS hosts or CDNs that
// serve the release's objects, each an immutable file named by its digest.
// A mirror is never trusted: whatever it sends is checked by the caller
// against the signed manifest. This client only makes sure that what it
// writes is the range asked for, over HTTPS, in time. One client serves a
// flow, and keeps its connections from one object to the next.
class MirrorClient {
 public:
  struct Options {
    QString caFile;  // CAs trusted beside the system's; empty for none
    std::chrono::seconds connectTimeout{10};
    // A mirror that moves less than the floor below for this long is given
    // up for the file.
    std::chrono::seconds stallTimeout{15};
    // The floor of a mirror's speed: one that trickles below it is left for
    // the next mirror or the patch server instead of holding the update for
    // ever, and an object of n bytes must arrive within n / floor seconds
    // besides the connect and stall timeouts. Far below what a mirror is
    // for; under a speed cap, half the cap when that is lower.
    std::int64_t minimumBytesPerSecond = 32 * 1024;
    std::int64_t speedLimitBytesPerSecond = 0;  // 0: no cap
    // How long the mirrors of a flow may take, all asked at once, to show
    // that they answer at all.
    std::chrono::seconds answerTimeout{5};
    // Called at least every 100 ms while a fetch waits for the network; it
    // may throw to end the fetch.
    std::function<void()> whileWaiting = {};
    // Whether the fetch is to end now; asked at every block that arrives,
    // so that a close ends even a fetch that never waits.
    std::function<bool()> stopped = {};
  };

  explicit MirrorClient(Options options);
  ~MirrorClient();
  MirrorClient(const MirrorClient&) = delete;
  MirrorClient& operator=(const MirrorClient&) = delete;

  // Writes the bytes from `from` to the end of the `size`-byte object at
  // `url` into `into`, which holds the bytes before `from` already. HttpError
  // when the mirror does not give exactly those: no answer, a status other
  // than 200 or 206, another range or length, a redirect away from HTTPS, a
  // certificate not trusted (MirrorUntrusted for that and the redirect), a
  // stall. An error `into` throws ends the fetch and comes out as it is.
  void fetch(const QString& url, std::int64_t from, std::int64_t size, TStream& into);

  // The whole body of the small file at `url`, at most `maxBytes`, asked for
  // past every cache on the way: a release's list of files, which changes
  // under the same name. Nothing when the host has no such file (404 or
  // 410); HttpError as fetch() for any other failure, MirrorBusy included.
  std::optional<QByteArray> fetchSmall(const QString& url, std::int64_t maxBytes);

  // Asks every URL at once whether its host answers over HTTPS (a HEAD
  // request; an answer of any status will do) and gives, for each URL in
  // order, why it does not, or an empty text when it does: a dead mirror
  // then costs the flow one short wait, whatever the number of mirrors. When
  // none answers in that wait, those that took the connection (busy, maybe)
  // are given up to kLongestBusyWait. The connections stay open for the
  // fetches that follow.
  QStringList whyNotAnswering(const QStringList& urls);

  // The slowest a mirror may send, under the player's cap when there is
  // one, and the longest `bytes` may take at that speed, with the time to
  // connect and to find a stall: a mirror that sends in bursts with long
  // gaps between them ends all the same.
  static std::int64_t speedFloor(const Options& options);
  static long deadlineMs(std::int64_t bytes, std::int64_t floor, const Options& options);

  // How long a busy mirror is left at most, whatever its Retry-After asks,
  // and how long when it names no time.
  static constexpr std::chrono::seconds kLongestBusyWait{60};
  static constexpr std::chrono::seconds kBusyWait{5};

 private:
  friend class MirrorRanges;  // fetches over the same connections
  struct Connections;
  Options options_;
  std::unique_ptr<Connections> connections_;
};

}  // namespace quorrel
