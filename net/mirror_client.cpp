#include "mirror_client.h"

#include <QByteArray>
#include <QDateTime>
#include <QRandomGenerator>
#include <algorithm>
#include <climits>
#include <exception>
#include <vector>

#include "https_handle.h"
#include "mirror_connections.h"

namespace quorrel {

namespace {

// The range header of a partial answer that holds exactly bytes `from` to
// the end of a `size`-byte object.
QByteArray expectedRange(std::int64_t from, std::int64_t size) {
  return "bytes " + QByteArray::number(from) + '-' + QByteArray::number(size - 1) + '/' +
         QByteArray::number(size);
}

// One fetch of one object, on a handle of its own in the client's multi
// handle, whose cache keeps the connection for the next. One request per
// object: on a link with a long round trip, ranges on connections of their
// own were slower than one request (every range a round trip idle, and a
// connection idle for a moment starts slowly again) and held their bytes in
// memory until the ranges before them were written.
class ObjectFetch {
 public:
  ObjectFetch(const QString& url, std::int64_t from, std::int64_t size, TStream& into,
              const MirrorClient::Options& options)
      : handle_(url, options.caFile, options.connectTimeout),
        from_(from),
        size_(size),
        into_(into),
        stopped_(options.stopped) {
    const std::int64_t floor = MirrorClient::speedFloor(options);
    handle_.set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(floor));
    handle_.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallTimeout.count()));
    handle_.set(CURLOPT_TIMEOUT_MS, MirrorClient::deadlineMs(size - from, floor, options));
    if (options.speedLimitBytesPerSecond > 0)
      handle_.set(CURLOPT_MAX_RECV_SPEED_LARGE,
                  static_cast<curl_off_t>(options.speedLimitBytesPerSecond));
    if (from_ > 0) handle_.set(CURLOPT_RANGE, (QByteArray::number(from_) + '-').constData());
    handle_.set(CURLOPT_WRITEFUNCTION, &ObjectFetch::writeBody);
    handle_.set(CURLOPT_WRITEDATA, this);
  }

  void perform(CURLM* multi, const std::function<void()>& whileWaiting) {
    const CURLcode result = handle_.perform(multi, whileWaiting);
    if (writeError_) std::rethrow_exception(writeError_);
    if (const std::optional<std::chrono::seconds> wait = busyWait(handle_, result))
      throw MirrorBusy(handle_.failure(busyReason(handle_, result)).what(), *wait);
    throwIfFailed(result);
    checkAnswer();
    if (written_ != size_ - from_)
      throw handle_.failure(QStringLiteral("%1 of the %2 bytes from byte %3 arrived")
                                .arg(written_)
                                .arg(size_ - from_)
                                .arg(from_));
  }

 private:
  // The bytes' own errors (of the answer, or of the stream) come out as they
  // are.
  void throwIfFailed(CURLcode result) {
    if (result == CURLE_OK) return;
    if (!reason_.isEmpty()) throw handle_.failure(reason_);
    const std::string reason = handle_.failure(handle_.reason(result)).what();
    if (refusesTrust(result)) throw MirrorUntrusted(reason);
    if (neverReached(result, handle_.status())) throw MirrorUnreachable(reason);
    throw HttpError(reason);
  }

  // Why the answer is not the bytes asked for, or empty when it is. A mirror
  // that ignores the range and sends the whole object is taken, its first
  // bytes skipped.
  QString answerProblem() {
    const long status = handle_.status();
    curl_off_t announced = -1;
    curl_easy_getinfo(handle_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::int64_t bodyBytes = size_;
    if (status == 206 && from_ > 0) {
      curl_header* range = nullptr;
      if (curl_easy_header(handle_.get(), "Content-Range", 0, CURLH_HEADER, -1, &range) !=
              CURLHE_OK ||
          QByteArray(range->value).trimmed() != expectedRange(from_, size_))
        return QStringLiteral("the answer is not the range asked for (%1)")
            .arg(QString::fromLatin1(expectedRange(from_, size_)));
      bodyBytes = size_ - from_;
    } else if (status == 200) {
      skip_ = from_;
    } else {
      return QStringLiteral("HTTP status %1").arg(status);
    }
    if (announced >= 0 && announced != bodyBytes)
      return QStringLiteral("the answer announces %1 bytes, not %2").arg(announced).arg(bodyBytes);
    return {};
  }

  void checkAnswer() {
    if (checked_) return;
    checked_ = true;
    if (const QString problem = answerProblem(); !problem.isEmpty()) throw handle_.failure(problem);
    into_.setPosition(from_);
  }

  // Nothing past the object's end is written; the caller's stream and every
  // error of it stay out of curl's C code.
  static size_t writeBody(char* data, size_t, size_t count, void* opaque) {
    auto& fetch = *static_cast<ObjectFetch*>(opaque);
    try {
      fetch.write(data, static_cast<std::int64_t>(count));  // curl's item size is always 1
      return count;
    } catch (const HttpError& error) {
      fetch.reason_ = QString::fromUtf8(error.what()).mid(fetch.handle_.url().size() + 2);
    } catch (...) {
      fetch.writeError_ = std::current_exception();
    }
    return 0;
  }

  void write(const char* data, std::int64_t count) {
    if (stopped_ && stopped_()) throw handle_.failure(QStringLiteral("the fetch was stopped"));
    checkAnswer();
    const std::int64_t skipped = std::min(skip_, count);
    skip_ -= skipped;
    data += skipped;
    count -= skipped;
    if (written_ + count > size_ - from_)
      throw handle_.failure(
          QStringLiteral("the answer is longer than the object's %1 bytes").arg(size_));
    if (count > 0 && into_.write(data, count) != count)
      throw handle_.failure(QStringLiteral("the bytes could not all be written"));
    written_ += count;
  }

  HttpsHandle handle_;
  std::int64_t from_;
  std::int64_t size_;
  TStream& into_;
  std::function<bool()> stopped_;
  bool checked_ = false;
  std::int64_t skip_ = 0;  // of a whole object sent instead of its range
  std::int64_t written_ = 0;
  QString reason_;
  std::exception_ptr writeError_;
};

// The time a busy host's Retry-After names, in seconds or as an HTTP date.
std::chrono::seconds retryAfter(const HttpsHandle& handle) {
  curl_header* header = nullptr;
  if (curl_easy_header(handle.get(), "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK)
    return MirrorClient::kBusyWait;
  const QByteArray value = QByteArray(header->value).trimmed();
  bool isNumber = false;
  qint64 seconds = value.toLongLong(&isNumber);
  if (!isNumber) {
    // An HTTP date is always in GMT, which Qt's reader of such dates knows only as +0000.
    const QDateTime when = QDateTime::fromString(
        QString::fromLatin1(value).replace(QStringLiteral(" GMT"), QStringLiteral(" +0000")),
        Qt::RFC2822Date);
    if (!when.isValid()) return MirrorClient::kBusyWait;
    seconds = QDateTime::currentDateTimeUtc().secsTo(when);
  }
  return std::chrono::seconds(
      std::clamp<qint64>(seconds, 1, MirrorClient::kLongestBusyWait.count()));
}

// Whether the host took the connection (or one was open to it already): a
// request that then timed out met a crowd at the door, not a host that is
// gone.
bool tookTheConnection(const HttpsHandle& handle) {
  curl_off_t connected = 0;
  long newConnections = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(handle.get(), CURLINFO_NUM_CONNECTS, &newConnections);
  return connected > 0 || newConnections == 0;
}

// The body of a small file, never past its bound; what a host sends with
// another status than 200 (an error page) is not kept.
struct SmallBody {
  const HttpsHandle& handle;
  std::int64_t maxBytes;
  const std::function<bool()>& stopped;
  QByteArray bytes;
  bool tooLarge = false;

  static size_t write(char* data, size_t, size_t count, void* opaque) {
    auto& body = *static_cast<SmallBody*>(opaque);
    if (body.stopped && body.stopped()) return 0;
    if (body.handle.status() != 200) return count;
    if (body.bytes.size() + static_cast<std::int64_t>(count) > body.maxBytes) {
      body.tooLarge = true;
      return 0;
    }
    body.bytes.append(data, static_cast<qsizetype>(count));
    return count;
  }
};

// HEAD requests of `urls`, all at once, each within `timeout`: curl's result
// of each, its handle in `handles`.
std::vector<CURLcode> askAtOnce(CURLM* multi, const MirrorClient::Options& options,
                                const QStringList& urls, std::chrono::seconds timeout,
                                std::vector<std::unique_ptr<HttpsHandle>>& handles) {
  handles.clear();
  std::vector<HttpsHandle*> asked;
  for (const QString& url : urls) {
    handles.push_back(std::make_unique<HttpsHandle>(url, options.caFile, options.connectTimeout));
    handles.back()->set(CURLOPT_NOBODY, 1L);
    handles.back()->set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
    asked.push_back(handles.back().get());
  }
  return performAll(multi, asked, options.whileWaiting);
}

}  // namespace

std::chrono::seconds spreadOut(std::chrono::seconds wait) {
  return std::chrono::seconds(
      wait.count() + QRandomGenerator::global()->bounded(static_cast<quint32>(wait.count()) + 1));
}

std::optional<std::chrono::seconds> busyWait(const HttpsHandle& handle, CURLcode result) {
  const long status = handle.status();
  if (status == 429 || status == 503) return retryAfter(handle);
  if (status == 0 && result == CURLE_OPERATION_TIMEDOUT && tookTheConnection(handle))
    return MirrorClient::kBusyWait;
  return std::nullopt;
}

QString busyReason(const HttpsHandle& handle, CURLcode result) {
  const long status = handle.status();
  return status != 0 ? QStringLiteral("HTTP status %1").arg(status) : handle.reason(result);
}

MirrorClient::MirrorClient(Options options) : options_(std::move(options)) {
  initialiseCurl();
  connections_ = std::make_unique<Connections>();
}

MirrorClient::~MirrorClient() = default;

bool refusesTrust(CURLcode result) {
  switch (result) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_UNSUPPORTED_PROTOCOL:  // a redirect away from HTTPS
    case CURLE_TOO_MANY_REDIRECTS:
      return true;
    default:
      return false;
  }
}

bool neverReached(CURLcode result, long status) {
  if (status != 0) return false;
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

std::int64_t MirrorClient::speedFloor(const Options& options) {
  if (options.speedLimitBytesPerSecond <= 0) return options.minimumBytesPerSecond;
  return std::max<std::int64_t>(
      1, std::min(options.minimumBytesPerSecond, options.speedLimitBytesPerSecond / 2));
}

long MirrorClient::deadlineMs(std::int64_t bytes, std::int64_t floor, const Options& options) {
  const std::int64_t seconds = options.connectTimeout.count() + options.stallTimeout.count() +
                               bytes / std::max<std::int64_t>(floor, 1) + 1;
  return static_cast<long>(std::min<std::int64_t>(seconds, LONG_MAX / 1000) * 1000);
}

void MirrorClient::fetch(const QString& url, std::int64_t from, std::int64_t size, TStream& into) {
  if (from >= size) return;  // the kept copy holds the whole object already
  ObjectFetch fetch(url, from, size, into, options_);
  fetch.perform(connections_->multi.get(), options_.whileWaiting);
}

std::optional<QByteArray> MirrorClient::fetchSmall(const QString& url, std::int64_t maxBytes) {
  HttpsHandle handle(url, options_.caFile, options_.connectTimeout);
  const std::int64_t floor = speedFloor(options_);
  handle.set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(floor));
  handle.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stallTimeout.count()));
  handle.set(CURLOPT_TIMEOUT_MS, deadlineMs(maxBytes, floor, options_));
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Cache-Control: no-cache"), &curl_slist_free_all);
  handle.set(CURLOPT_HTTPHEADER, headers.get());
  SmallBody body{handle, maxBytes, options_.stopped, {}};
  handle.set(CURLOPT_WRITEFUNCTION, &SmallBody::write);
  handle.set(CURLOPT_WRITEDATA, &body);
  const CURLcode result = handle.perform(connections_->multi.get(), options_.whileWaiting);
  const long status = handle.status();
  if (status == 404 || status == 410) return std::nullopt;
  if (const std::optional<std::chrono::seconds> wait = busyWait(handle, result))
    throw MirrorBusy(handle.failure(busyReason(handle, result)).what(), *wait);
  if (body.tooLarge)
    throw handle.failure(QStringLiteral("the file is larger than %1 bytes").arg(maxBytes));
  if (result != CURLE_OK) {
    const std::string reason = handle.failure(handle.reason(result)).what();
    if (refusesTrust(result)) throw MirrorUntrusted(reason);
    throw HttpError(reason);
  }
  if (status != 200) throw handle.failure(QStringLiteral("HTTP status %1").arg(status));
  return body.bytes;
}

QStringList MirrorClient::whyNotAnswering(const QStringList& urls) {
  std::vector<std::unique_ptr<HttpsHandle>> handles;
  const std::vector<CURLcode> results =
      askAtOnce(connections_->multi.get(), options_, urls, options_.answerTimeout, handles);
  QStringList reasons;
  std::vector<qsizetype> busy;
  for (size_t i = 0; i < handles.size(); ++i) {
    const bool answered = results[i] == CURLE_OK || handles[i]->status() != 0;
    reasons.append(answered ? QString() : handles[i]->reason(results[i]));
    if (busyWait(*handles[i], results[i])) busy.push_back(qsizetype(i));
  }
  // A host that took the connection and said nothing in time may be one
  // under a crowd: when no other answered, it is given the time a busy one
  // asks for at most before it is left.
  if (busy.empty() || reasons.count(QString()) > 0) return reasons;
  QStringList slow;
  for (const qsizetype i : busy) slow.append(urls[i]);
  const std::vector<CURLcode> again =
      askAtOnce(connections_->multi.get(), options_, slow, kLongestBusyWait, handles);
  for (size_t i = 0; i < busy.size(); ++i)
    if (again[i] == CURLE_OK || handles[i]->status() != 0) reasons[busy[i]].clear();
  return reasons;
}

}  // namespace quorrel
