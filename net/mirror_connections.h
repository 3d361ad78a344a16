#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>

#include "https_handle.h"

#include "mirror_client.h"

// What the mirrors' fetches share inside the web client, kept out of its
// interface so that its users need no curl.
namespace quorrel {

struct MirrorClient::Connections {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi{curl_multi_init(),
                                                              &curl_multi_cleanup};
};

// Whether curl's `result` says the mirror cannot be trusted at all, as
// opposed to busy, slow or gone for a moment, which the next object may find
// otherwise.
bool refusesTrust(CURLcode result);
// Whether curl's `result`, with no answer's status line received, says the
// host was never reached: no name, no connection or no TLS handshake in time.
bool neverReached(CURLcode result, long status);

// How long the mirror of the finished request `handle` asked to be left, or
// nothing when it did not turn the request away (see MirrorBusy): its
// Retry-After, in seconds or as a date, held between 1 s and
// MirrorClient::kLongestBusyWait; kBusyWait when it names no time.
std::optional<std::chrono::seconds> busyWait(const HttpsHandle& handle, CURLcode result);
// Why the request was turned away, for the log.
QString busyReason(const HttpsHandle& handle, CURLcode result);

}  // namespace quorrel
