// The POSIX transport: HTTP/1.1 spoken by us over non-blocking sockets,
// with OpenSSL for TLS. It is deliberately small: the agent talks to one
// control plane and now and then fetches one download, so it needs one kept
// connection per destination, gzip, an http proxy (plain or tunnelled) and
// prompt cancellation, and nothing of a general-purpose HTTP library's
// protocols, whose start-up alone would weigh more than the agent.
//
// Every wait polls the socket together with the read end of a pipe that a
// stop request writes to, so cancelling ends a lookup, a connect, the TLS
// handshake or a read at once.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/platform.h"
#include "base/text.h"
#include "net/gzip_body.h"
#include "net/http.h"
#include "net/http_posix.h"
#include "net/http_wire.h"
#include "net/net.h"
#include "net/net_posix.h"

namespace korvel {

namespace {

using namespace std::chrono_literals;
using netdetail::Readiness;

// Connections idle for longer are not reused: servers and middleboxes
// commonly drop idle connections after a minute or two, and a connection
// dropped silently would cost a request its whole time limit.
constexpr auto maxIdleTime = 90s;
// Idle connections kept at once: the control plane and a download host.
constexpr size_t maxIdleConnections = 4;
constexpr size_t readChunk = size_t{16} * 1024;

Error ioTimeout() { return Error("i/o timeout", ErrorKind::timedOut); }

// The text of the newest OpenSSL error, or `fallback`.
std::string opensslReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  if (reason == nullptr) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
  }
  return reason;
}

// OpenSSL writes to a socket with write(), which raises SIGPIPE when the
// peer has gone. This BIO sends with MSG_NOSIGNAL instead.
int socketBioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int socketBioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n = ::recv(fd, data, static_cast<size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long socketBioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int socketBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Whether `folder` holds certificates under OpenSSL's hashed names
// ("5ad8a5d6.0"), which it can look up one at a time.
bool hasHashedCertificates(const char* folder) {
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() >= 10 && name[8] == '.' &&
        std::all_of(name.begin(), name.begin() + 8, [](char c) { return hexDigitValue(c) >= 0; })) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Trusts what SSL_CERT_FILE and SSL_CERT_DIR name when either is set, as
// every OpenSSL program does. Otherwise the system's roots: from the hashed
// folder when the system keeps one, since roots are then read only when a
// chain needs them (the whole bundle, parsed up front, costs the agent most
// of a megabyte), else from the system's bundle.
bool loadTrustedRoots(SSL_CTX* context) {
  bool named =
      getEnv(X509_get_default_cert_file_env()).has_value() || getEnv(X509_get_default_cert_dir_env()).has_value();
  if (!named && hasHashedCertificates(X509_get_default_cert_dir())) {
    return SSL_CTX_load_verify_dir(context, X509_get_default_cert_dir()) == 1;
  }
  return SSL_CTX_set_default_verify_paths(context) == 1;
}

// The process's TLS client settings: the trust store is loaded once.
struct TlsSetup {
  SSL_CTX* context = nullptr;
  BIO_METHOD* socketMethod = nullptr;
  std::string error;  // why TLS cannot be used, when it cannot
};

const TlsSetup& tlsSetup() {
  static const TlsSetup setup = [] {
    TlsSetup s;
    s.context = SSL_CTX_new(TLS_client_method());
    s.socketMethod = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvel socket");
    if (s.context == nullptr || s.socketMethod == nullptr) {
      s.error = "tls: " + opensslReason("cannot create the TLS context");
      return s;
    }
    BIO_meth_set_write(s.socketMethod, socketBioWrite);
    BIO_meth_set_read(s.socketMethod, socketBioRead);
    BIO_meth_set_ctrl(s.socketMethod, socketBioControl);
    BIO_meth_set_create(s.socketMethod, socketBioCreate);
    SSL_CTX_set_min_proto_version(s.context, TLS1_2_VERSION);
    SSL_CTX_set_verify(s.context, SSL_VERIFY_PEER, nullptr);
    // Buffers are given back while a connection is idle; a server that
    // closes without close_notify ends the stream like a plain close.
    SSL_CTX_set_mode(s.context, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_options(s.context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(s.context, alpn, sizeof alpn);
    if (!loadTrustedRoots(s.context)) s.error = "tls: cannot load the trusted roots: " + opensslReason("unknown error");
    ERR_clear_error();
    return s;
  }();
  return setup;
}

// Writes to the wake pipe from a stop request.
struct Wake {
  int fd;
  void operator()() const noexcept {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
};

// One TCP connection, possibly with TLS on it, and the bytes received on
// it that nobody has consumed yet. `key` names the destination it serves.
class Connection {
 public:
  Connection() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      wakeRead_ = fds[0];
      wakeWrite_ = fds[1];
    }
  }
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    for (int fd : {fd_, wakeRead_, wakeWrite_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::string key;
  Clock::time_point idleSince;
  std::string input;  // received, not yet consumed: the front `consumed` bytes are gone
  size_t consumed = 0;

  bool usable() const { return wakeRead_ >= 0; }
  bool connected() const { return fd_ >= 0; }
  int wakeReader() const { return wakeRead_; }
  int wakeWriter() const { return wakeWrite_; }

  void adopt(int fd) {
    fd_ = fd;
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  // The bytes received and not yet consumed.
  std::string_view pending() const { return std::string_view(input).substr(consumed); }
  void consume(size_t n) {
    consumed += n;
    if (consumed == input.size()) {
      input.clear();
      consumed = 0;
    }
  }

  // Starts TLS on the connection and verifies the server as `host`.
  Status startTls(const std::string& host, Clock::time_point deadline) {
    const TlsSetup& tls = tlsSetup();
    if (!tls.error.empty()) return fail(tls.error);
    ssl_ = SSL_new(tls.context);
    BIO* bio = ssl_ == nullptr ? nullptr : BIO_new(tls.socketMethod);
    if (bio == nullptr) return fail("tls: " + opensslReason("out of memory"));
    // The BIO carries the descriptor in its data pointer.
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));  // NOLINT(performance-no-int-to-ptr)
    SSL_set_bio(ssl_, bio, bio);
    if (auto expected = expectPeer(host); !expected) return expected;
    for (;;) {
      ERR_clear_error();
      int rc = SSL_connect(ssl_);
      if (rc == 1) return {};
      int error = SSL_get_error(ssl_, rc);
      const short events = error == SSL_ERROR_WANT_READ    ? short{POLLIN}
                           : error == SSL_ERROR_WANT_WRITE ? short{POLLOUT}
                                                           : short{0};
      if (events == 0) {
        long verified = SSL_get_verify_result(ssl_);
        if (verified != X509_V_OK) {
          return fail(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verified));
        }
        if (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
          return fail("tls: handshake: " + (errno != 0 ? errnoText(errno) : std::string("connection closed")));
        }
        return fail("tls: handshake: " + opensslReason("failed"));
      }
      if (auto waited = wait(events, deadline); !waited) return waited;
    }
  }

  // Names what the certificate must hold. Only the canonical spellings
  // inet_pton reads ("127.0.0.1", "::1", an IPv6 literal without its zone,
  // which is the address dialled) are checked as addresses; anything else
  // ("127.1", "0177.0.0.1", "2130706433"), though the resolver dials an
  // address for it, is checked as a name, which no CA certifies. A setting
  // that does not take fails the connection: without it any certificate
  // from a trusted CA would pass. (SSL_set1_host is not used: it reads
  // "127.0.0.010" as the address 127.0.0.10 where the resolver dials
  // 127.0.0.8.)
  Status expectPeer(const std::string& host) {
    std::string address = host;
    if (size_t zone = host.find('%'); zone != std::string::npos && host.find(':') != std::string::npos) {
      address.resize(zone);
    }
    unsigned char raw[sizeof(in6_addr)];
    bool literal = ::inet_pton(AF_INET, address.c_str(), raw) == 1 || ::inet_pton(AF_INET6, address.c_str(), raw) == 1;
    // OpenSSL reads a name with a leading dot as "any subdomain of" it; such
    // a name, or one with an empty label, names no host.
    if (!literal && (host.empty() || host.starts_with('.') || host.find("..") != std::string::npos)) {
      return fail("tls: cannot check the certificate against " + quote(host));
    }
    bool set = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), address.c_str()) == 1
                       : SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 &&
                             X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl_), host.c_str(), 0) == 1;
    if (!set) return fail("tls: cannot check the certificate against " + quote(host));
    return {};
  }

  // Reads what is available into `buffer`, waiting for at least one byte;
  // 0 is the end of the stream.
  Result<size_t> readSome(char* buffer, size_t size, Clock::time_point deadline) {
    for (;;) {
      short events = POLLIN;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        size_t n = 0;
        int rc = SSL_read_ex(ssl_, buffer, size, &n);
        if (rc == 1) return n;
        int error = SSL_get_error(ssl_, rc);
        if (error == SSL_ERROR_ZERO_RETURN) return size_t{0};
        if (error == SSL_ERROR_WANT_WRITE) {
          events = POLLOUT;
        } else if (error != SSL_ERROR_WANT_READ) {
          if (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
            return errno == 0 ? Result<size_t>(size_t{0}) : fail("read: " + errnoText(errno));
          }
          return fail("tls: read: " + opensslReason("failed"));
        }
      } else {
        ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("read: " + errnoText(errno));
      }
      if (auto waited = wait(events, deadline); !waited) return fail(std::move(waited.error()));
    }
  }

  // Appends what is available to `input`.
  Result<size_t> fill(Clock::time_point deadline) {
    // Read on the stack and appended: growing the string first would
    // zero-fill a whole chunk on every read.
    char chunk[readChunk];
    auto n = readSome(chunk, sizeof chunk, deadline);
    if (n) input.append(chunk, *n);
    return n;
  }

  // Bytes put on the wire so far, TLS records included.
  uint64_t bytesSent() const { return ssl_ != nullptr ? BIO_number_written(SSL_get_wbio(ssl_)) : plainSent_; }

  Status writeAll(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      short events = POLLOUT;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        size_t n = 0;
        int rc = SSL_write_ex(ssl_, data.data(), data.size(), &n);
        if (rc == 1) {
          data.remove_prefix(n);
          continue;
        }
        int error = SSL_get_error(ssl_, rc);
        if (error == SSL_ERROR_WANT_READ) {
          events = POLLIN;
        } else if (error != SSL_ERROR_WANT_WRITE) {
          if (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0 && errno != 0) {
            return fail("write: " + errnoText(errno));
          }
          return fail("tls: write: " + opensslReason("failed"));
        }
      } else {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) {
          data.remove_prefix(static_cast<size_t>(n));
          plainSent_ += static_cast<uint64_t>(n);
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("write: " + errnoText(errno));
      }
      if (auto waited = wait(events, deadline); !waited) return waited;
    }
    return {};
  }

  // Whether an idle connection can carry another request: the server has
  // neither closed it nor sent anything unasked.
  bool stillOpen() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 0) == 0) return true;
    if (ssl_ == nullptr || (ready.revents & (POLLHUP | POLLERR)) != 0) return false;
    // TLS may have records that carry no data (a late session ticket).
    ERR_clear_error();
    char byte;
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, &byte, 1, &n);
    return rc != 1 && SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ;
  }

 private:
  Status wait(short events, Clock::time_point deadline) {
    switch (netdetail::waitSocket(fd_, events, deadline, wakeRead_)) {
      case Readiness::ready: return {};
      case Readiness::woken: return fail(RunContext::cancelledError());
      case Readiness::timedOut: break;
    }
    return fail(ioTimeout());
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  uint64_t plainSent_ = 0;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
};

// Idle connections by destination, newest last. `now` tells their age.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

  std::unique_ptr<Connection> take(const std::string& key) {
    std::vector<std::unique_ptr<Connection>> stale;
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mutex_);
      for (size_t i = idle_.size(); i-- > 0 && !found;) {
        if (idle_[i]->key != key) continue;
        std::unique_ptr<Connection> candidate = std::move(idle_[i]);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        if (now_() - candidate->idleSince < maxIdleTime && candidate->stillOpen()) {
          found = std::move(candidate);
        } else {
          stale.push_back(std::move(candidate));
        }
      }
    }
    return found;  // `stale` closes outside the lock
  }

  void giveBack(std::unique_ptr<Connection> connection) {
    connection->idleSince = now_();
    std::unique_ptr<Connection> dropped;
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(connection));
    if (idle_.size() > maxIdleConnections) {
      dropped = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }

 private:
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// Opens the TCP connection to `host:port`; a stop request or the deadline
// ends the name lookup and every connect attempt.
Status dial(Connection& connection, const std::string& host, int port, Clock::time_point deadline,
            const std::stop_token& stop, int wake) {
  auto connected = netdetail::dialEndpoints(
      host, static_cast<uint16_t>(port), deadline, stop,
      [wake](const netdetail::SocketAddress& address, Clock::time_point until) -> Result<intptr_t> {
        auto fd = netdetail::connectSocket(address, until, wake);
        if (!fd) return fail(std::move(fd.error()));
        return static_cast<intptr_t>(*fd);
      });
  if (!connected) return fail(std::move(connected.error()));
  connection.adopt(static_cast<int>(*connected));
  return {};
}

// One exchange on one connection: it sends the request, reads the response
// head and then serves as the response's body. A connection whose body was
// read to its end goes back to the pool for the next exchange.
class PosixExchange final : public HttpBody {
 public:
  PosixExchange(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> connection, std::stop_token stop,
                Clock::time_point deadline)
      : pool_(std::move(pool)), connection_(std::move(connection)), stop_(std::move(stop)), deadline_(deadline) {}

  ~PosixExchange() override { release(); }

  // Whether a failed exchange may be sent again on a fresh connection: it
  // used a kept connection that turned out closed before any byte of the
  // request went out. Once a byte went out the server may have acted on the
  // request (an enrollment), so it is never sent twice.
  bool retryable() const { return retryable_; }

  Result<TransportResponse> start(const TransportRequest& request) {
    // A kept connection's wake pipe is empty: a connection whose exchange
    // saw a stop request is never kept.
    wake_.emplace(stop_, Wake{connection_->wakeWriter()});
    bool reused = connection_->connected();
    if (!reused) {
      if (auto opened = open(request); !opened) return fail(phaseError(std::move(opened.error()), false));
    }
    bool tunnelled = request.proxy && request.url.scheme == "https";
    std::string message = requestHead(request, request.proxy.has_value() && !tunnelled);
    if (request.body) message += *request.body;
    const uint64_t sentBefore = connection_->bytesSent();
    if (auto sent = connection_->writeAll(message, deadline_); !sent) {
      retryable_ = reused && connection_->bytesSent() == sentBefore && !isLimit(sent.error());
      return fail(phaseError(std::move(sent.error()), false));
    }
    auto head = readHead();
    if (!head) return fail(phaseError(std::move(head.error()), false));
    auto framing = bodyFraming(*head, request.method);
    if (!framing) return fail(std::move(framing.error()));
    framing_ = *framing;

    TransportResponse response;
    response.statusCode = head->statusCode;
    response.reason = std::move(head->reason);
    response.headers = std::move(head->headers);
    if (framing_.kind == BodyFraming::Kind::none) complete();
    return response;
  }

  Result<size_t> read(char* buffer, size_t size) override {
    if (done_) return size_t{0};
    if (!connection_) return fail("read on a closed body");
    if (size == 0) return size_t{0};
    auto n = readBody(buffer, size);
    if (!n) {
      release();
      return fail(phaseError(std::move(n.error()), true));
    }
    if (*n == 0 || (framing_.kind == BodyFraming::Kind::length && framing_.length == 0)) complete();
    return n;
  }

 private:
  static bool isLimit(const Error& error) { return error.is(ErrorKind::timedOut) || error.is(ErrorKind::cancelled); }

  Error phaseError(Error error, bool inBody) const {
    if (stop_.stop_requested() || error.is(ErrorKind::cancelled)) return RunContext::cancelledError();
    if (error.is(ErrorKind::timedOut)) return inBody ? bodyTimeoutError() : headerTimeoutError();
    return error;
  }

  // Connects to the server or the proxy, opens a tunnel through the proxy
  // for https and starts TLS.
  Status open(const TransportRequest& request) {
    const Url& first = request.proxy ? *request.proxy : request.url;
    if (first.scheme != "http" && !(first.scheme == "https" && !request.proxy)) {
      return fail("unsupported proxy scheme " + quote(first.scheme));
    }
    // A port out of range would wrap to another one.
    const int port = first.effectivePort();
    if (port < 1) return fail(request.proxy ? "proxyconnect tcp: invalid port" : "invalid port");
    auto dialled = dial(*connection_, first.host, port, deadline_, stop_, connection_->wakeReader());
    if (!dialled) {
      if (request.proxy && !dialled.error().is(ErrorKind::cancelled)) {
        return wrapped("proxyconnect tcp: ", std::move(dialled.error()));
      }
      return dialled;
    }
    if (request.url.scheme != "https") return {};
    if (request.proxy) {
      if (auto sent = connection_->writeAll(connectRequestHead(request.url, *request.proxy), deadline_); !sent) {
        return wrapped("proxyconnect tcp: ", std::move(sent.error()));
      }
      auto head = readHead();
      if (!head) return wrapped("proxyconnect tcp: ", std::move(head.error()));
      if (head->statusCode < 200 || head->statusCode > 299) {
        return fail("proxyconnect tcp: " + statusText(head->statusCode, head->reason));
      }
      connection_->input.clear();
      connection_->consumed = 0;
    }
    return connection_->startTls(request.url.host, deadline_);
  }

  // Reads one final response head, skipping interim (1xx) ones. Each
  // read's bytes are scanned once for the head's end, however the head is
  // split.
  Result<ResponseHead> readHead() {
    bool receivedAny = false;
    size_t scanned = 0;
    for (;;) {
      std::string_view pending = connection_->pending();
      if (auto size = responseHeadSize(pending, scanned)) {
        auto head = parseResponseHead(pending.substr(0, *size));
        connection_->consume(*size);
        scanned = 0;
        if (!head) return head;
        if (head->statusCode >= 200 || head->statusCode == 101) return head;
        continue;
      }
      scanned = pending.size();
      if (pending.size() > maxResponseHeadBytes) return fail("server response headers exceeded the limit");
      auto n = connection_->fill(deadline_);
      if (!n) return fail(std::move(n.error()));
      if (*n == 0) return fail(receivedAny ? "unexpected EOF" : "EOF");
      receivedAny = true;
    }
  }

  Result<size_t> readBody(char* buffer, size_t size) {
    switch (framing_.kind) {
      case BodyFraming::Kind::none: return size_t{0};
      case BodyFraming::Kind::length: {
        size = static_cast<size_t>(std::min<uint64_t>(size, framing_.length));
        auto n = readRaw(buffer, size);
        if (!n) return n;
        if (*n == 0) return fail("unexpected EOF");
        framing_.length -= *n;
        return n;
      }
      case BodyFraming::Kind::untilClose: return readRaw(buffer, size);
      case BodyFraming::Kind::chunked:
        for (;;) {
          if (chunked_.done()) return size_t{0};
          if (connection_->pending().empty()) {
            auto n = connection_->fill(deadline_);
            if (!n) return n;
            if (*n == 0) return fail("unexpected EOF");
          }
          auto step = chunked_.decode(connection_->pending(), buffer, size);
          if (!step) return fail(std::move(step.error()));
          connection_->consume(step->consumed);
          if (step->produced > 0) return step->produced;
        }
    }
    return size_t{0};
  }

  // Body bytes already received first, then straight from the connection.
  Result<size_t> readRaw(char* buffer, size_t size) {
    std::string_view pending = connection_->pending();
    if (!pending.empty()) {
      size_t n = std::min(size, pending.size());
      std::memcpy(buffer, pending.data(), n);
      connection_->consume(n);
      return n;
    }
    return connection_->readSome(buffer, size, deadline_);
  }

  // The body has been read to its end.
  void complete() {
    done_ = true;
    keep_ = framing_.keepAlive && connection_ && connection_->pending().empty();
    release();
  }

  void release() {
    wake_.reset();
    if (!connection_) return;
    if (keep_ && !stop_.stop_requested()) pool_->giveBack(std::move(connection_));
    connection_.reset();
  }

  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Connection> connection_;
  std::stop_token stop_;
  Clock::time_point deadline_;
  std::optional<std::stop_callback<Wake>> wake_;
  BodyFraming framing_;
  ChunkedDecoder chunked_;
  bool retryable_ = false;
  bool done_ = false;
  bool keep_ = false;
};

class PosixTransport final : public HttpTransport {
 public:
  explicit PosixTransport(std::function<Clock::time_point()> now)
      : pool_(std::make_shared<ConnectionPool>(std::move(now))) {}

  Result<TransportResponse> exchange(const TransportRequest& request, std::stop_token stop) override {
    if (stop.stop_requested()) return fail(RunContext::cancelledError());
    if (request.url.scheme != "http" && request.url.scheme != "https") {
      return fail("unsupported protocol scheme " + quote(request.url.scheme));
    }
    if (auto fields = checkHeaderFields(request.headers); !fields) return fail(std::move(fields.error()));
    std::string key = request.url.scheme + "://" + request.url.hostPort();
    if (request.proxy) key += " via " + request.proxy->text();
    for (;;) {
      std::unique_ptr<Connection> connection = pool_->take(key);
      bool reused = connection != nullptr;
      if (!connection) {
        connection = std::make_unique<Connection>();
        if (!connection->usable()) return fail("pipe: " + errnoText(errno));
        connection->key = key;
      }
      auto exchange = std::make_unique<PosixExchange>(pool_, std::move(connection), stop, request.deadline);
      auto response = exchange->start(request);
      if (!response) {
        // A kept connection found closed before any byte of the request
        // went out: it goes again on a fresh connection.
        if (reused && exchange->retryable()) continue;
        return response;
      }
      bool gzip = takeGzipCoding(request, *response);
      response->body = std::move(exchange);
      if (gzip) response->body = inflatingBody(std::move(response->body));
      return response;
    }
  }

 private:
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace

std::shared_ptr<HttpTransport> makePosixTransport(std::function<Clock::time_point()> now) {
  return std::make_shared<PosixTransport>(std::move(now));
}

std::shared_ptr<HttpTransport> makePlatformTransport() {
  return makePosixTransport([] { return Clock::now(); });
}

}  // namespace korvel
