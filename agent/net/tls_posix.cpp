#include "net/tls_posix.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/platform.h"
#include "base/text.h"

namespace korvel {

namespace {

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

// Names what the certificate must hold. Only the canonical spellings
// inet_pton reads ("127.0.0.1", "::1", an IPv6 literal without its zone,
// which is the address dialled) are checked as addresses; anything else
// ("127.1", "0177.0.0.1", "2130706433"), though the resolver dials an
// address for it, is checked as a name, which no CA certifies. A setting
// that does not take fails the connection: without it any certificate
// from a trusted CA would pass. (SSL_set1_host is not used: it reads
// "127.0.0.010" as the address 127.0.0.10 where the resolver dials
// 127.0.0.8.)
Status expectPeer(SSL* ssl, const std::string& host) {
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
  bool set = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.c_str()) == 1
                     : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                           X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), host.c_str(), 0) == 1;
  if (!set) return fail("tls: cannot check the certificate against " + quote(host));
  return {};
}

// The poll events an OpenSSL call that reported `error` waits for, or 0
// when it did not stop to wait.
short eventsFor(int error) {
  return error == SSL_ERROR_WANT_READ ? short{POLLIN} : error == SSL_ERROR_WANT_WRITE ? short{POLLOUT} : short{0};
}

}  // namespace

TlsSession::~TlsSession() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

Status TlsSession::begin(int fd, const std::string& host) {
  const TlsSetup& tls = tlsSetup();
  if (!tls.error.empty()) return fail(tls.error);
  ssl_ = SSL_new(tls.context);
  BIO* bio = ssl_ == nullptr ? nullptr : BIO_new(tls.socketMethod);
  if (bio == nullptr) return fail("tls: " + opensslReason("out of memory"));
  // The BIO carries the descriptor in its data pointer.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));  // NOLINT(performance-no-int-to-ptr)
  SSL_set_bio(ssl_, bio, bio);
  return expectPeer(ssl_, host);
}

Result<TlsProgress> TlsSession::handshake() {
  ERR_clear_error();
  int rc = SSL_connect(ssl_);
  if (rc == 1) return TlsProgress{};
  int error = SSL_get_error(ssl_, rc);
  if (short events = eventsFor(error); events != 0) return TlsProgress{0, events};
  long verified = SSL_get_verify_result(ssl_);
  if (verified != X509_V_OK) {
    return fail(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verified));
  }
  if (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
    return fail("tls: handshake: " + (errno != 0 ? errnoText(errno) : std::string("connection closed")));
  }
  return fail("tls: handshake: " + opensslReason("failed"));
}

Result<TlsProgress> TlsSession::read(char* buffer, size_t size) {
  ERR_clear_error();
  size_t n = 0;
  int rc = SSL_read_ex(ssl_, buffer, size, &n);
  if (rc == 1) return TlsProgress{n, 0};
  int error = SSL_get_error(ssl_, rc);
  if (error == SSL_ERROR_ZERO_RETURN) return TlsProgress{};
  if (short events = eventsFor(error); events != 0) return TlsProgress{0, events};
  if (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
    return errno == 0 ? Result<TlsProgress>(TlsProgress{}) : fail("read: " + errnoText(errno));
  }
  return fail("tls: read: " + opensslReason("failed"));
}

Result<TlsProgress> TlsSession::write(std::string_view data) {
  ERR_clear_error();
  size_t n = 0;
  int rc = SSL_write_ex(ssl_, data.data(), data.size(), &n);
  if (rc == 1) return TlsProgress{n, 0};
  int error = SSL_get_error(ssl_, rc);
  if (short events = eventsFor(error); events != 0) return TlsProgress{0, events};
  if (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0 && errno != 0) {
    return fail("write: " + errnoText(errno));
  }
  return fail("tls: write: " + opensslReason("failed"));
}

bool TlsSession::onlyControlRecordsArrived() {
  ERR_clear_error();
  char byte;
  size_t n = 0;
  int rc = SSL_read_ex(ssl_, &byte, 1, &n);
  return rc != 1 && SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ;
}

uint64_t TlsSession::bytesSent() const { return BIO_number_written(SSL_get_wbio(ssl_)); }

}  // namespace korvel
