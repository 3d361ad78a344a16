#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorrel::bench {

// Plain HTTP on 127.0.0.1 for the yardsticks that speak no HTTPS (zsync) or
// cannot be told to trust the test CA (casync's helper trusts the system's
// CAs alone): each connection is carried on over TLS to a port of 127.0.0.1,
// nginx or a relay in front of it, whose certificate must come from the CA
// in `caFile`. It runs beside the client as the client's own TLS would, so
// the link and the server see what a client that spoke HTTPS itself would
// make them carry, round trips of the handshake included.
class TlsGateway {
 public:
  TlsGateway(int serverPort, const std::filesystem::path& caFile);
  ~TlsGateway();
  TlsGateway(const TlsGateway&) = delete;
  TlsGateway& operator=(const TlsGateway&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;

 private:
  void acceptConnections();
  void carry(int client);

  int serverPort_;
  std::string caFile_;
  int listener_ = -1;
  int port_ = 0;
  // Written to once when the gateway goes: every thread's poll wakes up.
  int stopPipe_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex connectionsMutex_;
  std::vector<std::thread> connections_;
};

}  // namespace quorrel::bench
