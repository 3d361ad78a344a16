/*
 * Forwards plain TCP connections from a loopback port to a TLS server on another loopback port, so
 * a client speaking plain HTTP reaches a TLS endpoint. An acceptor thread takes each connection
 * and starts a thread that opens a verified TLS connection to the server and pumps bytes both ways
 * until either side closes. All threads poll the read end of one stop pipe; the destructor writes
 * a byte there that is never read, so it stays readable and wakes every waiter. The acceptor is
 * joined before the connection threads, so connections_ stops growing before they are joined.
 */
#include "tls_gateway.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "bench_support.h"
#include "loopback.h"

namespace quorrel::bench {

namespace {

// Size of each read in both directions; pump and readArrived each keep one block on the stack of a
// connection thread.
constexpr std::size_t kBlockBytes = 64 * 1024;

[[noreturn]] void throwTls(const std::string& what) {
  char text[256] = "";
  // Only the oldest queued OpenSSL error goes into the message; clearing the queue keeps the rest
  // out of a later report.
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  throw BenchError(what + ": " + text);
}

// Waits until `fd` is ready for `events` or the gateway goes; false then.
bool waitFor(int fd, short events, int stop) {
  pollfd fds[] = {{fd, events, 0}, {stop, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0)
    if (errno != EINTR) return false;
  // The state of fd is not checked: any event on the stop pipe yields false, otherwise fd had some
  // event, an error or hangup included, which the next call on it then reports.
  return fds[1].revents == 0;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE; partial sends
    // advance and loop, and a return of 0 counts as failure.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// A TLS connection to 127.0.0.1 whose certificate the test CA issued for
// that address; non-blocking once the handshake is done.
class TlsConnection {
 public:
  TlsConnection(int port, const std::string& caFile)
      : context_(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free), ssl_(nullptr, &SSL_free) {
    if (!context_ || SSL_CTX_load_verify_file(context_.get(), caFile.c_str()) != 1)
      throwTls("cannot trust the test CA");
    // With SSL_VERIFY_PEER, a certificate that does not chain to the CA in caFile makes
    // SSL_connect fail rather than go on.
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    fd_ = connectLoopback(port);
    ssl_.reset(SSL_new(context_.get()));
    if (!ssl_ || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), "127.0.0.1") != 1 ||
        SSL_set_fd(ssl_.get(), fd_) != 1 || SSL_connect(ssl_.get()) != 1) {
      ::close(fd_);
      throwTls("no TLS handshake with port " + std::to_string(port));
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~TlsConnection() {
    ssl_.reset();
    ::close(fd_);
  }
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  int fd() const { return fd_; }

  // Appends what has arrived to `bytes`; false once the server has closed.
  bool readArrived(std::string& bytes) {
    char block[kBlockBytes];
    for (;;) {
      // Reading goes on until OpenSSL would block, because bytes already decrypted into its buffer
      // raise no poll event on the socket and would otherwise wait for the next packet.
      const int read = SSL_read(ssl_.get(), block, sizeof block);
      if (read > 0) {
        bytes.append(block, static_cast<std::size_t>(read));
        continue;
      }
      const int error = SSL_get_error(ssl_.get(), read);
      ERR_clear_error();
      // WANT_READ or WANT_WRITE means drained but still open; a close, EOF or error returns false,
      // keeping whatever was already appended.
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }
  }

  bool writeAll(const char* data, std::size_t size, int stop) {
    while (size > 0) {
      const int written = SSL_write(ssl_.get(), data, static_cast<int>(size));
      if (written > 0) {
        data += written;
        size -= static_cast<std::size_t>(written);
        continue;
      }
      const int error = SSL_get_error(ssl_.get(), written);
      ERR_clear_error();
      const bool waits = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
      // After the socket is ready in the direction OpenSSL asked for, the same bytes are retried,
      // as a non-blocking SSL_write requires; a stop or failed wait ends the write.
      if (!waits || !waitFor(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stop))
        return false;
    }
    return true;
  }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
  int fd_ = -1;
};

// Carries bytes both ways until either side closes or the gateway goes.
void pump(int client, TlsConnection& server, int stop) {
  std::string arrived;
  char block[kBlockBytes];
  for (;;) {
    pollfd fds[] = {{client, POLLIN, 0}, {server.fd(), POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    // Server bytes are forwarded even when the server has closed, so a response followed by a
    // hangup still reaches the client before the pump ends.
    if (fds[1].revents != 0) {
      arrived.clear();
      const bool open = server.readArrived(arrived);
      if (!sendAll(client, arrived.data(), arrived.size()) || !open) return;
    }
    if (fds[0].revents != 0) {
      const ssize_t read = ::recv(client, block, sizeof block, 0);
      if (read < 0 && errno == EINTR) continue;
      // recv returning 0 means the client closed; either side ending returns, and carry then
      // closes the client.
      if (read <= 0 || !server.writeAll(block, static_cast<std::size_t>(read), stop)) return;
    }
  }
}

}  // namespace

TlsGateway::TlsGateway(int serverPort, const std::filesystem::path& caFile)
    : serverPort_(serverPort), caFile_(caFile.string()) {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) testing::throwErrno("the gateway's pipe");
  const testing::LoopbackSocket listener = testing::bindLoopback(64);
  listener_ = listener.fd;
  port_ = listener.port;
  // Started last, once the pipe and listener exist, since the thread uses both at once.
  acceptor_ = std::thread([this] { acceptConnections(); });
}

TlsGateway::~TlsGateway() {
  [[maybe_unused]] const ssize_t written = ::write(stopPipe_[1], "x", 1);
  // With the acceptor joined no more threads are added, so connections_ is read here without the
  // lock.
  acceptor_.join();
  for (std::thread& connection : connections_) connection.join();
  ::close(listener_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string TlsGateway::url() const {
  // The scheme is http because clients speak plain to the gateway; TLS runs only between the
  // gateway and the server.
  return "http://127.0.0.1:" + std::to_string(port_);
}

void TlsGateway::acceptConnections() {
  while (waitFor(listener_, POLLIN, stopPipe_[0])) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept goes back to waiting rather than ending the gateway.
    if (client < 0) continue;
    const std::lock_guard lock(connectionsMutex_);
    connections_.emplace_back([this, client] { carry(client); });
  }
}

void TlsGateway::carry(int client) {
  // A server that hangs up makes a write fail, not end the benchmark.
  const testing::SigpipeHeldBack heldBack;
  // A failure opening the TLS side drops only this client, which is closed below either way.
  try {
    TlsConnection server(serverPort_, caFile_);
    pump(client, server, stopPipe_[0]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "the TLS gateway dropped a connection: %s\n", error.what());
  }
  ::close(client);
}

}  // namespace quorrel::bench
