/*
 * Configures curl easy handles that speak only HTTPS, follow redirects and verify the peer, then
 * runs one or several of them in a caller's multi handle in short turns. Between turns the
 * caller's callback runs, and it may throw to end the transfers. Each handle turns its failure
 * into a reason: the extra-CA setup's message first, then curl's error buffer, then curl's generic
 * text.
 */
#include "https_handle.h"

#include <QFile>

namespace quorrel {

HttpsHandle::HttpsHandle(const QString& url, const QString& caFile,
                         std::chrono::seconds connectTimeout)
    : url_(url) {
  // curl_ is null when curl_easy_init failed, as it does after a failed global initialisation.
  if (!curl_) throw failure(QStringLiteral("the HTTP client cannot be created"));
  set(CURLOPT_URL, url.toUtf8().constData());
  set(CURLOPT_ERRORBUFFER, curlError_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 5L);
  set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout.count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (caFile.isEmpty()) return;
  // extraCas_ is filled before the TLS callbacks are installed, since they read it during the
  // handshake.
  extraCas_.file = QFile::encodeName(caFile);
  if (!trustExtraCasOf(curl_.get(), extraCas_))
    throw failure(QStringLiteral("the HTTP client cannot trust an extra CA file"));
}

CURLcode HttpsHandle::perform(CURLM* multi, const std::function<void()>& whileWaiting) {
  return performAll(multi, {this}, whileWaiting).front();
}

std::vector<CURLcode> performAll(CURLM* multi, const std::vector<HttpsHandle*>& handles,
                                 const std::function<void()>& whileWaiting) {
  // Removes every added handle from the multi on any exit, also when whileWaiting or a failed add
  // throws.
  struct Detach {
    CURLM* multi;
    std::vector<CURL*> added;
    ~Detach() {
      for (CURL* easy : added) curl_multi_remove_handle(multi, easy);
    }
  } detach{multi, {}};
  for (const HttpsHandle* handle : handles) {
    if (!multi || curl_multi_add_handle(multi, handle->get()) != CURLM_OK)
      throw handle->failure(QStringLiteral("the HTTP client cannot be created"));
    detach.added.push_back(handle->get());
  }
  // A handle with no DONE message, as when curl_multi_perform fails, stays a failure.
  std::vector<CURLcode> results(handles.size(), CURLE_RECV_ERROR);
  for (int running = 1;;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi, &left))
      for (size_t i = 0; i < handles.size(); ++i)
        if (message->msg == CURLMSG_DONE && message->easy_handle == handles[i]->get())
          results[i] = message->data.result;
    if (running == 0) break;
    curl_multi_poll(multi, nullptr, 0, kTurnMs, nullptr);
    if (whileWaiting) whileWaiting();
  }
  return results;
}

QString HttpsHandle::reason(CURLcode result) const {
  // A failure of the extra CA file explains a refused certificate better than curl's message.
  if (!extraCas_.failure.isEmpty()) return extraCas_.failure;
  return QString::fromUtf8(curlError_[0] ? curlError_ : curl_easy_strerror(result));
}

HttpError HttpsHandle::failure(const QString& reason) const {
  return HttpError((url_ + QStringLiteral(": ") + reason).toStdString());
}

long HttpsHandle::status() const {
  long code = 0;
  curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &code);
  return code;
}

void initialiseCurl() {
  [[maybe_unused]] static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
}

}  // namespace quorrel
