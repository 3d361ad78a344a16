#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "mirror_client.h"

namespace quorrel {

// Bytes `offset` to `offset + length` of an object of `objectSize` bytes
// that every mirror keeps at `path` below its base URL.
struct ObjectRange {
  QString path;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::int64_t objectSize = 0;
};

// Ranges of the mirrors' objects, fetched several at once and handed out in
// the order given, with a busy mirror (see MirrorBusy) left for the time it
// asks while the others go on: on a link with a long round trip, one request at a time
// leaves the link idle for a round trip per request, and a fresh install of
// many small files is nothing but requests. Each range is one request
// (never several ranges in one: some hosts refuse them) to the first mirror
// that has not failed it; a mirror that fails a range is asked for no more
// until the others have failed it too. At most a bounded number of bytes is
// held, in flight or fetched and not yet taken, whatever the number of
// ranges. What arrives is only what was asked: a mirror's bytes are checked
// by the caller.
class MirrorRanges {
 public:
  struct Delivery {
    QByteArray bytes;
    QString mirror;
  };
  struct Watch {
    // Every block as it arrives.
    std::function<void(std::int64_t bytes)> arrived;
    // Bytes that arrived of a range a mirror then failed: they come again.
    std::function<void(std::int64_t bytes)> wasted;
    // A mirror that failed a range, or is left for the ranges that follow,
    // and why.
    std::function<void(const QString& note)> note;
    // Every mirror that may bring the next range is busy: it is asked again
    // after `wait`, its busy answer `answer` of the range's `answers`.
    std::function<void(std::chrono::seconds wait, int answer, int answers)> waiting = {};
  };
  MirrorRanges(MirrorClient& client, QStringList mirrors, std::vector<ObjectRange> ranges,
               Watch watch);
  ~MirrorRanges();
  MirrorRanges(const MirrorRanges&) = delete;
  MirrorRanges& operator=(const MirrorRanges&) = delete;

  // The bytes of the next range, waiting for them in turns that give the
  // caller its turn. HttpError naming every mirror's failure when none
  // delivered it; the caller's own error from waiting comes out as it is.
  Delivery take();
  // The range last taken was not what it should be (`why`): the mirror that
  // sent it is asked for no more, and the range comes next from the other
  // mirrors.
  void refuseLast(const QString& why);
  // Leaves out the ranges before `end` that were not taken yet.
  void skipTo(std::size_t end);
  // The place of the range take() gives next.
  std::size_t next() const;

  // The most bytes held at once, in flight or waiting to be taken.
  static constexpr std::int64_t kMaxBytesHeld = 32 * 1024 * 1024;
  // The most requests in flight. A fresh install of thousands of small files
  // asks for thousands of small indexes, each worth a round trip and nothing
  // more: over HTTP/2 they share one connection, so many at once cost a host
  // little. Large ranges are held back by the bytes held well before.
  static constexpr int kMostInFlight = 64;
  // The most connections to one mirror, which the requests beyond share or
  // wait for (HTTP/1.1): beyond it a host sees a crowd.
  static constexpr long kMostConnections = 8;
  // How many busy answers a range waits out before the mirror counts as
  // failing it.
  static constexpr int kBusyAnswers = 5;

 private:
  struct Fetches;
  std::unique_ptr<Fetches> fetches_;
};

}  // namespace quorrel
