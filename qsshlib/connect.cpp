/*
 * Opens an SFTP session over SSH with libssh and stores it in the caller's ContextState.
 * connectSession drives the order: it connects the TCP socket, builds a non-blocking libssh
 * session from the configuration, runs the key exchange, checks the host key against the
 * known-hosts file and the caller's callback, authenticates, opens the SFTP subsystem channel and
 * sets the home and working folders. Every request to the server goes through Handshake, which
 * retries libssh's non-blocking calls and gives each one its own deadline. The ContextState is
 * shared throughout: its configuration picks the options, its callbacks supply secrets and
 * host-key decisions, and its print() receives the progress lines.
 */
#include "connect.h"

#include <cstdlib>
#include <cstring>

#include "lib_error.h"
#include "local_file.h"
#include "net.h"
#include "operation_support.h"
#include "session_wait.h"

namespace qssh {

namespace {

// Hands libssh keys back to ssh_key_free when the owning pointer goes out of scope, so every exit
// from a function frees the key.
struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// Strings that libssh allocates must be released with ssh_string_free_char, not with free or
// delete.
struct CharDeleter {
  void operator()(char* text) const { ssh_string_free_char(text); }
};
using SshText = std::unique_ptr<char, CharDeleter>;

// The longest a server may take over each step of the handshake: its
// greeting and the key exchange, the authentication, the start of SFTP. A
// server that answers at all answers these within moments; a player does not
// wait longer for one that stalls. The connection time-out shortens it.
constexpr int32_t kHandshakeStepMs = 10000;

// A time-out of zero or less means none was configured, so the default is used. Handshake compares
// the result with millisecond values.
int32_t connectTimeout(const TSshLibContext* ctx) {
  return ctx->connectiontimeoutticks > 0 ? ctx->connectiontimeoutticks : QSSH_DEFAULT_TIMEOUT_TICKS;
}

// The handshake's requests to the server: each is tried until libssh is done
// with it, with a deadline of its own.
class Handshake {
 public:
  // The per-step limit is the smaller of 10 s and the connection time-out. With a time-out of 3000
  // the limit is 3000 ms; with 0 it is min(10000, QSSH_DEFAULT_TIMEOUT_TICKS).
  Handshake(ContextState& state, ssh_session session)
      : state_(state),
        session_(session),
        limitMs_(std::min(kHandshakeStepMs, connectTimeout(state.ctx))) {}

  // Calls `call` until it answers anything but `again`; when the deadline
  // passes first, the request fails as a time-out: `missing` did not come.
  template <typename Call>
  int run(int again, Call&& call, const std::function<std::string()>& missing) const {
    // Each call starts a fresh deadline, so the limit applies to each step and not to the whole
    // handshake. `missing` is evaluated only to build the time-out message.
    return untilDone(session_, Deadline::after(limitMs_, callerTurn(state_)), again,
                     std::forward<Call>(call),
                     [&] { return missing() + " within " + secondsText(limitMs_); });
  }
  template <typename Call>
  int run(int again, Call&& call, const std::string& missing) const {
    // Wraps a fixed message in a lambda so both overloads share one path.
    return run(again, std::forward<Call>(call), [&] { return missing; });
  }

 private:
  // A reference: the ContextState must outlive the Handshake, and AuthContext in turn holds a
  // reference to the Handshake.
  ContextState& state_;
  ssh_session session_;
  int32_t limitMs_;
};

// Any answer other than SSH_OK becomes QSSH_ERR_INVALID, naming the option's label and libssh's
// own error.
void setOption(ssh_session session, ssh_options_e option, const void* value, const char* name) {
  if (ssh_options_set(session, option, value) != SSH_OK)
    fail(QSSH_ERR_INVALID,
         std::string("Invalid value for ") + name + ": " + ssh_get_error(session));
}

// An empty configured string sets nothing, so libssh keeps its default for that option.
void setTextOption(ssh_session session, ssh_options_e option, const ConfigValues& conf, Conf name,
                   const char* label) {
  const std::string& value = conf.stringValue(name);
  if (!value.empty()) setOption(session, option, value.c_str(), label);
}

// Copies the value into a local int that stays alive for the call, because libssh reads the option
// through a pointer; a bool passed in arrives as 0 or 1.
void setIntOption(ssh_session session, ssh_options_e option, int value, const char* label) {
  setOption(session, option, &value, label);
}

void applyAlgorithmOptions(ssh_session session, const ConfigValues& conf) {
  setTextOption(session, SSH_OPTIONS_CIPHERS_C_S, conf, Conf::CiphersCS, "ciphers_c_s");
  setTextOption(session, SSH_OPTIONS_CIPHERS_S_C, conf, Conf::CiphersSC, "ciphers_s_c");
  setTextOption(session, SSH_OPTIONS_HMAC_C_S, conf, Conf::HmacCS, "hmac_c_s");
  setTextOption(session, SSH_OPTIONS_HMAC_S_C, conf, Conf::HmacSC, "hmac_s_c");
  setTextOption(session, SSH_OPTIONS_KEY_EXCHANGE, conf, Conf::KeyExchange, "key_exchange");
  setTextOption(session, SSH_OPTIONS_HOSTKEYS, conf, Conf::HostKeyAlgorithms, "hostkey_algorithms");
  setTextOption(session, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, conf, Conf::PubkeyAcceptedTypes,
                "pubkey_accepted_types");
  // Compression is always set explicitly, to "yes" or "no". The directional lists below it may
  // then narrow it further.
  setOption(session, SSH_OPTIONS_COMPRESSION, conf.boolValue(Conf::Compression) ? "yes" : "no",
            "compression");
  setTextOption(session, SSH_OPTIONS_COMPRESSION_C_S, conf, Conf::CompressionCS, "compression_c_s");
  setTextOption(session, SSH_OPTIONS_COMPRESSION_S_C, conf, Conf::CompressionSC, "compression_s_c");
  setIntOption(session, SSH_OPTIONS_COMPRESSION_LEVEL, conf.intValue(Conf::CompressionLevel),
               "compression_level");
  // A rekey limit of zero or less sets nothing, which leaves libssh's own limit in place.
  if (conf.intValue(Conf::RekeyData) > 0) {
    // The setting is in MiB and is widened to 64 bits before multiplying, so 64 becomes 67108864
    // bytes without int overflow.
    const uint64_t bytes = uint64_t(conf.intValue(Conf::RekeyData)) * 1024 * 1024;
    setOption(session, SSH_OPTIONS_REKEY_DATA, &bytes, "rekey_data");
  }
  if (conf.intValue(Conf::RekeyTime) > 0) {
    const uint32_t seconds = static_cast<uint32_t>(conf.intValue(Conf::RekeyTime));
    setOption(session, SSH_OPTIONS_REKEY_TIME, &seconds, "rekey_time");
  }
  if (conf.intValue(Conf::RsaMinSize) > 0)
    setIntOption(session, SSH_OPTIONS_RSA_MIN_SIZE, conf.intValue(Conf::RsaMinSize),
                 "rsa_min_size");
}

void applyAuthOptions(ssh_session session, const ConfigValues& conf) {
  // The four authentication toggles are always passed, so a method switched off here stays off
  // whatever libssh would otherwise default to.
  setIntOption(session, SSH_OPTIONS_PASSWORD_AUTH, conf.boolValue(Conf::AuthPassword),
               "auth_password");
  setIntOption(session, SSH_OPTIONS_KBDINT_AUTH, conf.boolValue(Conf::AuthKbdInt),
               "auth_keyboard_interactive");
  setIntOption(session, SSH_OPTIONS_PUBKEY_AUTH, conf.boolValue(Conf::AuthPublicKey),
               "auth_publickey");
  setIntOption(session, SSH_OPTIONS_GSSAPI_AUTH, conf.boolValue(Conf::GssapiAuth), "gssapi_auth");
  setTextOption(session, SSH_OPTIONS_GSSAPI_SERVER_IDENTITY, conf, Conf::GssapiServerIdentity,
                "gssapi_server_identity");
  setTextOption(session, SSH_OPTIONS_GSSAPI_CLIENT_IDENTITY, conf, Conf::GssapiClientIdentity,
                "gssapi_client_identity");
  // Delegation is set only when GSSAPI authentication itself is enabled.
  if (conf.boolValue(Conf::GssapiAuth))
    setIntOption(session, SSH_OPTIONS_GSSAPI_DELEGATE_CREDENTIALS,
                 conf.boolValue(Conf::GssapiDelegate), "gssapi_delegate_credentials");
  setTextOption(session, SSH_OPTIONS_IDENTITY_AGENT, conf, Conf::IdentityAgent, "identity_agent");
  setTextOption(session, SSH_OPTIONS_SSH_DIR, conf, Conf::SshDir, "ssh_dir");
}

SessionPtr newSession(ContextState& state, NativeSocket fd, const std::string& host, int port,
                      const std::string& user) {
  SessionPtr session(ssh_new());
  if (!session) fail(QSSH_ERR_SSH, "Out of memory");
  const ConfigValues& conf = state.conf;
  // Leaving the user's ssh config unread keeps every option here under the library's configuration
  // alone.
  const bool processConfig = false;  // the user's ssh config must not change what we do
  setOption(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &processConfig, "process_config");
  setOption(session.get(), SSH_OPTIONS_HOST, host.c_str(), "host");
  setIntOption(session.get(), SSH_OPTIONS_PORT, port, "port");
  setOption(session.get(), SSH_OPTIONS_USER, user.c_str(), "user");
  setIntOption(session.get(), SSH_OPTIONS_NODELAY, conf.boolValue(Conf::TcpNoDelay), "tcp_nodelay");
  const std::string knownHosts = knownHostsFile(conf);
  setOption(session.get(), SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str(), "known_hosts_file");
  const std::string& global = conf.stringValue(Conf::GlobalKnownHostsFile);
  // When no global known-hosts file is configured, /dev/null takes its place, so no system-wide
  // file is consulted.
  setOption(session.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS,
            global.empty() ? "/dev/null" : global.c_str(), "global_known_hosts_file");
  applyAlgorithmOptions(session.get(), conf);
  applyAuthOptions(session.get(), conf);
  setIntOption(session.get(), SSH_OPTIONS_LOG_VERBOSITY, conf.intValue(Conf::LogVerbosity),
               "log_verbosity");
  // The socket is handed over as libssh's socket_t, since the option reads a value of that type
  // through the pointer.
  const socket_t socketFd = fd;
  setOption(session.get(), SSH_OPTIONS_FD, &socketFd, "fd");
  // Non-blocking mode makes libssh calls return SSH_AGAIN instead of waiting, which is why every
  // handshake step runs through Handshake's retry loop.
  ssh_set_blocking(session.get(), 0);
  return session;
}

// A missing file holds no entry; a file that is there but cannot be read
// might hold one, so it never counts as a first meeting.
int32_t knownHostsStatus(ContextState& state, ssh_session session, const std::string& knownHosts) {
  std::string reason;
  const LocalFileState file = localFileState(knownHosts, reason);
  // A missing file is reported before libssh is asked, so a first connection on a fresh install
  // counts as having no known hosts.
  if (file == LocalFileState::Missing) return QSSH_HOSTKEY_NO_KNOWN_HOSTS;
  if (file == LocalFileState::Unreadable) {
    state.print("Cannot read the known-hosts file " + knownHosts + ": " + reason, true);
    return QSSH_HOSTKEY_UNREADABLE;
  }
  // Maps libssh's verdict onto the library's status codes. Any other answer, such as an error, is
  // reported and treated like an unreadable file, so it never reads as a first meeting.
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return QSSH_HOSTKEY_KNOWN;
    case SSH_KNOWN_HOSTS_UNKNOWN:
      return QSSH_HOSTKEY_UNKNOWN;
    case SSH_KNOWN_HOSTS_CHANGED:
      return QSSH_HOSTKEY_CHANGED;
    case SSH_KNOWN_HOSTS_OTHER:
      return QSSH_HOSTKEY_OTHER_TYPE;
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return QSSH_HOSTKEY_NO_KNOWN_HOSTS;
    default:
      state.print("Cannot read the known-hosts file " + knownHosts + ": " + ssh_get_error(session),
                  true);
      return QSSH_HOSTKEY_UNREADABLE;
  }
}

std::string fingerprintOf(ssh_key key, const std::string& hashName) {
  // "md5" and "sha1" are matched exactly; any other name, including an empty one, selects SHA-256.
  const ssh_publickey_hash_type type = hashName == "md5"    ? SSH_PUBLICKEY_HASH_MD5
                                       : hashName == "sha1" ? SSH_PUBLICKEY_HASH_SHA1
                                                            : SSH_PUBLICKEY_HASH_SHA256;
  unsigned char* hash = nullptr;
  size_t length = 0;
  if (ssh_get_publickey_hash(key, type, &hash, &length) != SSH_OK)
    fail(QSSH_ERR_SSH, "Cannot compute the host key's fingerprint");
  SshText text(ssh_get_fingerprint_hash(type, hash, length));
  // The raw hash is freed with libssh's own cleanup once the printable form exists. A null
  // printable form yields an empty fingerprint below.
  ssh_clean_pubkey_hash(&hash);
  return text ? text.get() : "";
}

void verifyHostKey(ContextState& state, ssh_session session, const std::string& host, int port) {
  ssh_key rawKey = nullptr;
  if (ssh_get_server_publickey(session, &rawKey) != SSH_OK)
    fail(QSSH_ERR_SSH, std::string("No host key from the server: ") + ssh_get_error(session));
  KeyPtr key(rawKey);
  const ConfigValues& conf = state.conf;
  const std::string fingerprint = fingerprintOf(key.get(), conf.stringValue(Conf::FingerprintHash));
  char* rawBase64 = nullptr;
  // The export result is not checked; a null base64 reaches the callback as an empty string.
  ssh_pki_export_pubkey_base64(key.get(), &rawBase64);
  SshText base64(rawBase64);
  const std::string keyType = ssh_key_type_to_char(ssh_key_type(key.get()));
  const int32_t status = knownHostsStatus(state, session, knownHostsFile(conf));
  state.print("Host key " + keyType + " " + fingerprint + ", known-hosts status " +
              std::to_string(status));

  bool accepted = false;
  qssh_bool store = 0;
  // The decision goes in this order. With strict checking only a known key passes and the callback
  // is never asked. Otherwise a known key passes silently unless HostKeyAskKnown is set. Any
  // remaining case is left to the callback, which may also request storage; with no callback the
  // key is rejected. Example: strict off, status UNKNOWN, no callback gives a rejection.
  if (conf.boolValue(Conf::StrictHostKeyChecking)) {
    accepted = status == QSSH_HOSTKEY_KNOWN;
  } else if (status == QSSH_HOSTKEY_KNOWN && !conf.boolValue(Conf::HostKeyAskKnown)) {
    accepted = true;
  } else if (state.ctx->verify_host_key_callback) {
    accepted = state.ctx->verify_host_key_callback(host.c_str(), port, keyType.c_str(),
                                                   base64 ? base64.get() : "", fingerprint.c_str(),
                                                   status, &store, state.ctx) != 0;
  }
  if (!accepted)
    fail(QSSH_ERR_HOSTKEY_REJECTED, "Host key rejected: " + keyType + " " + fingerprint + " of " +
                                        host + " port " + std::to_string(port));
  // A key accepted on condition that it is remembered is refused when it
  // cannot be: otherwise the next connection would meet any key as a first one.
  if (store) {
    const std::string file = knownHostsFile(conf);
    // Creates the folders first, so the first key can be stored in a known-hosts file whose folder
    // does not exist yet.
    makeParentFolders(file);
    if (ssh_session_update_known_hosts(session) != SSH_OK)
      fail(QSSH_ERR_HOSTKEY_REJECTED,
           "Host key refused: it cannot be stored in " + file + ": " + ssh_get_error(session));
    state.print("Host key stored in " + file);
  }
}

// Asks the caller for a secret; nothing when the caller gives up.
std::optional<std::string> askSecret(ContextState& state, const std::string& prompt,
                                     const std::string& name, const char* password, bool& asked) {
  // Without a callback, the password argument can be given once per connection only: `asked` is
  // shared by every method, so a second request returns nothing and counts as a cancel. A key
  // passphrase passes no password, so it is cancelled at once.
  if (!state.ctx->getpassword_callback) {
    if (asked || !password) return std::nullopt;
    asked = true;
    return std::string(password);
  }
  qssh_bool cancel = 0;
  const char* answer =
      state.ctx->getpassword_callback(prompt.c_str(), name.c_str(), &cancel, state.ctx);
  // With a callback, a null answer or a set cancel flag both mean the caller gave up.
  if (!answer || cancel) return std::nullopt;
  return std::string(answer);
}

// State carried across the authentication methods. `cancelled` stops every method after the one in
// which the caller gave up.
struct AuthContext {
  ContextState& state;
  ssh_session session;
  const Handshake& handshake;
  std::string user;
  std::string host;
  const char* password;
  bool passwordArgumentUsed = false;
  bool cancelled = false;

  // The server's answer to one authentication request.
  template <typename Call>
  int answer(Call&& call) const {
    // Every authentication request gets the same per-step limit as the key exchange.
    return handshake.run(SSH_AUTH_AGAIN, std::forward<Call>(call),
                         "The server did not answer the authentication");
  }
};

bool authenticateWithKeyFile(AuthContext& auth, const std::string& path) {
  std::string reason;
  // An unreadable key file is an error before any parsing, rather than a silent fall-through to
  // other methods.
  if (localFileState(path, reason) != LocalFileState::Readable)
    fail(QSSH_ERR_LOCAL_FILE, "Cannot read the key file " + path + ": " + reason);
  ssh_key rawKey = nullptr;
  int result = ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &rawKey);
  // The first import tries no passphrase. Each failure after that asks again, up to
  // AuthMaxAttempts passphrases: with 3, the fourth pass of the loop returns false. With 0, a
  // protected key is given up without asking.
  for (int attempt = 0; result != SSH_OK; ++attempt) {
    if (attempt >= auth.state.conf.intValue(Conf::AuthMaxAttempts)) return false;
    const std::optional<std::string> passphrase =
        askSecret(auth.state, "Passphrase for key \"" + path + "\": ", path, nullptr,
                  auth.passwordArgumentUsed);
    if (!passphrase) {
      auth.cancelled = true;
      return false;
    }
    result =
        ssh_pki_import_privkey_file(path.c_str(), passphrase->c_str(), nullptr, nullptr, &rawKey);
    if (result != SSH_OK) auth.state.print("Wrong passphrase for " + path, true);
  }
  KeyPtr key(rawKey);
  const int answer =
      auth.answer([&] { return ssh_userauth_publickey(auth.session, nullptr, key.get()); });
  if (answer == SSH_AUTH_ERROR)
    fail(QSSH_ERR_SSH, std::string("Authentication failed: ") + ssh_get_error(auth.session));
  // Denied or partial answers return false, so authenticate() moves on to the next method.
  return answer == SSH_AUTH_SUCCESS;
}

bool authenticateWithPassword(AuthContext& auth) {
  // Each attempt asks afresh; a denial is printed and counts as one attempt.
  for (int attempt = 0; attempt < auth.state.conf.intValue(Conf::AuthMaxAttempts); ++attempt) {
    const std::optional<std::string> secret =
        askSecret(auth.state, auth.user + "@" + auth.host + "'s password: ", "", auth.password,
                  auth.passwordArgumentUsed);
    if (!secret) {
      auth.cancelled = true;
      return false;
    }
    const int answer =
        auth.answer([&] { return ssh_userauth_password(auth.session, nullptr, secret->c_str()); });
    if (answer == SSH_AUTH_SUCCESS) return true;
    if (answer == SSH_AUTH_ERROR)
      fail(QSSH_ERR_AUTH, std::string("Authentication failed: ") + ssh_get_error(auth.session));
    auth.state.print("Access denied", true);
  }
  return false;
}

bool authenticateWithKeyboard(AuthContext& auth) {
  int denied = 0;
  // Each call sends the answers set so far, or starts the exchange, and returns the server's next
  // state.
  const auto next = [&] {
    return auth.answer([&] { return ssh_userauth_kbdint(auth.session, nullptr, nullptr); });
  };
  int answer = next();
  while (denied < auth.state.conf.intValue(Conf::AuthMaxAttempts)) {
    if (answer == SSH_AUTH_SUCCESS) return true;
    if (answer == SSH_AUTH_ERROR)
      fail(QSSH_ERR_AUTH, std::string("Authentication failed: ") + ssh_get_error(auth.session));
    // Denied and partial both use up an attempt and start a new keyboard-interactive request.
    if (answer == SSH_AUTH_DENIED || answer == SSH_AUTH_PARTIAL) {
      if (answer == SSH_AUTH_DENIED) auth.state.print("Access denied", true);
      ++denied;
      answer = next();
      continue;
    }
    // Any other answer carries prompts. Every prompt must be answered before the next call sends
    // the answers, and answering them uses no attempt.
    const std::string name = ssh_userauth_kbdint_getname(auth.session);
    const int prompts = ssh_userauth_kbdint_getnprompts(auth.session);
    for (int index = 0; index < prompts; ++index) {
      char echo = 0;
      const std::string prompt = ssh_userauth_kbdint_getprompt(auth.session, index, &echo);
      const std::optional<std::string> secret =
          askSecret(auth.state, prompt, name, auth.password, auth.passwordArgumentUsed);
      if (!secret) {
        auth.cancelled = true;
        return false;
      }
      ssh_userauth_kbdint_setanswer(auth.session, index, secret->c_str());
    }
    answer = next();
  }
  return false;
}

void authenticate(AuthContext& auth) {
  const ConfigValues& conf = auth.state.conf;
  // The "none" request both finds out whether the server needs credentials at all and lets
  // ssh_userauth_list report the methods the server offers.
  const int answer = auth.answer([&] { return ssh_userauth_none(auth.session, nullptr); });
  if (answer == SSH_AUTH_ERROR)
    fail(QSSH_ERR_SSH, std::string("Authentication failed: ") + ssh_get_error(auth.session));
  if (answer == SSH_AUTH_SUCCESS) return;
  const int methods = ssh_userauth_list(auth.session, nullptr);
  const std::string& keyFile = conf.stringValue(Conf::KeyFile);
  bool done = false;
  // Methods are tried in a fixed order: key file, agent, password, keyboard-interactive. Each runs
  // only if the server offers it and the configuration allows it, and none runs once one has
  // succeeded or the caller has cancelled.
  if (!done && !auth.cancelled && (methods & SSH_AUTH_METHOD_PUBLICKEY) &&
      conf.boolValue(Conf::AuthPublicKey) && !keyFile.empty())
    done = authenticateWithKeyFile(auth, keyFile);
#ifndef _WIN32  // libssh reaches no agent on Windows
  if (!done && !auth.cancelled && (methods & SSH_AUTH_METHOD_PUBLICKEY) &&
      conf.boolValue(Conf::AuthAgent))
    done =
        auth.answer([&] { return ssh_userauth_agent(auth.session, nullptr); }) == SSH_AUTH_SUCCESS;
#endif
  if (!done && !auth.cancelled && (methods & SSH_AUTH_METHOD_PASSWORD) &&
      conf.boolValue(Conf::AuthPassword))
    done = authenticateWithPassword(auth);
  if (!done && !auth.cancelled && (methods & SSH_AUTH_METHOD_INTERACTIVE) &&
      conf.boolValue(Conf::AuthKbdInt))
    done = authenticateWithKeyboard(auth);
  // The message tells a cancel by the caller apart from the server refusing every method tried.
  if (!done)
    fail(QSSH_ERR_AUTH, auth.cancelled ? "Authentication cancelled" : "Authentication failed");
  auth.state.print("Authenticated as " + auth.user);
}

void printLoginBanner(ContextState& state, ssh_session session) {
  if (!state.conf.boolValue(Conf::AuthShowBanner)) return;
  SshText banner(ssh_get_issue_banner(session));
  // An empty banner prints nothing.
  if (banner && *banner) state.print(banner.get());
}

ChannelPtr openSftpChannel(ContextState& state, ssh_session session) {
  const Handshake step(state, session);
  const std::string missing = "The server did not start SFTP";
  ChannelPtr channel(ssh_channel_new(session));
  const std::string& subsystem = state.conf.stringValue(Conf::SftpSubsystem);
  // Opening the session channel and requesting the subsystem each get their own deadline. A null
  // channel, or either step ending other than SSH_OK, fails with libssh's error.
  if (!channel ||
      step.run(
          SSH_AGAIN, [&] { return ssh_channel_open_session(channel.get()); }, missing) != SSH_OK ||
      step.run(
          SSH_AGAIN,
          [&] { return ssh_channel_request_subsystem(channel.get(), subsystem.c_str()); },
          missing) != SSH_OK)
    fail(QSSH_ERR_SFTP_START, std::string("Cannot start SFTP: ") + ssh_get_error(session));
  return channel;
}

void startSftp(ContextState& state, Connection& connection) {
  connection.client.start();
  state.print("SFTP protocol version 3");
  // The home folder stays "/" unless SftpResolveHome is set; then the server's REALPATH of "."
  // names it.
  std::string home = "/";
  if (state.conf.boolValue(Conf::SftpResolveHome))
    home = connection.client.singleName(
        connection.client.wait(connection.client.send(FXP_REALPATH, Writer().str("."))));
  state.setHomeDir(home);
  state.setWorkDir(home);
  const std::string& start = state.conf.stringValue(Conf::SftpStartDir);
  // A configured start folder is resolved against the home just set and then canonicalised by the
  // server.
  if (!start.empty())
    state.setWorkDir(connection.client.singleName(connection.client.wait(
        connection.client.send(FXP_REALPATH, Writer().str(state.resolve(start.c_str()))))));
  state.print("Remote working folder " + std::string(state.ctx->pwd));
}

}  // namespace

// connectSession and verifyHostKey both call this, so the session, the status check and the stored
// keys all use the same file.
std::string knownHostsFile(const ConfigValues& conf) {
  const std::string& configured = conf.stringValue(Conf::KnownHostsFile);
  if (!configured.empty()) return configured;
  return userDataFolder() + kPathSeparator + "known_hosts";
}

void connectSession(ContextState& state, const char* hostText, const char* userText, int32_t port,
                    const char* password) {
  // The previous connection is dropped first, so state.open is filled again only by a connection
  // that completed every step below.
  state.open.reset();
  const std::string host = hostText ? hostText : "";
  const std::string user = userText ? userText : "";
  if (host.empty()) fail(QSSH_ERR_INVALID, "No host name given");
  // A port of zero or less falls back to the configured default port.
  if (port <= 0) port = state.conf.intValue(Conf::DefaultPort);

  // Reaching the TCP connection gets the whole connection time-out; the SSH steps after it are
  // bounded per step by Handshake.
  const Deadline deadline = Deadline::after(connectTimeout(state.ctx), callerTurn(state));
  Socket socket = connectTo(host, port, state.conf, deadline,
                            [&state](const std::string& line) { state.print(line); });
  SessionPtr session = newSession(state, socket.fd(), host, port, user);
  socket.release();  // libssh owns the socket from here on, also when connecting fails
  const Handshake handshake(state, session.get());
  // The time-out message is chosen when the time-out happens: a received greeting means the key
  // exchange stalled.
  if (handshake.run(
          SSH_AGAIN, [&] { return ssh_connect(session.get()); },
          [&] {
            return ssh_get_serverbanner(session.get())
                       ? "The server did not finish the key exchange"
                       : "The server sent no SSH greeting";
          }) != SSH_OK) {
    // Closed before a greeting (a time-out failed earlier): the server
    // turned the connection away, as OpenSSH does beyond its MaxStartups
    // while many clients connect at once.
    const bool turnedAway = !ssh_get_serverbanner(session.get());
    // No greeting means the server turned the connection away, which is reported as a lost
    // connection rather than an SSH failure.
    fail(turnedAway ? QSSH_ERR_CONNECTION_LOST : QSSH_ERR_SSH,
         std::string(turnedAway ? "The server closed the connection before its greeting: "
                                : "SSH connection failed: ") +
             ssh_get_error(session.get()));
  }
  state.flushLibsshLog();
  if (state.conf.boolValue(Conf::PrintServerBanner))
    if (const char* banner = ssh_get_serverbanner(session.get()))
      state.print(std::string("Server version: ") + banner);

  // The host key is checked before authenticate() sends any credential to the server.
  verifyHostKey(state, session.get(), host, port);
  AuthContext auth{state, session.get(), handshake, user, host, password};
  authenticate(auth);
  printLoginBanner(state, session.get());

  ChannelPtr channel = openSftpChannel(state, session.get());
  auto connection = std::make_unique<Connection>(std::move(session), std::move(channel), state);
  startSftp(state, *connection);
  // Assigned only after SFTP has started, so state.open holds a connection only once every earlier
  // step has returned.
  state.open = std::move(connection);
  state.flushLibsshLog();
}

}  // namespace qssh
