#pragma once

// TLS with OpenSSL on a connected non-blocking socket, for the POSIX
// transport: the process's client context (TLS 1.2 or later, ALPN
// http/1.1, the trusted roots loaded once), the check of the server's
// certificate against the host dialled, and a BIO that sends without
// raising SIGPIPE. No call blocks: one that cannot go on says which
// readiness of the socket it waits for, and the caller polls for it (with
// its own deadline and wake pipe) and calls again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

struct ssl_st;  // OpenSSL's SSL

namespace korvel {

// What one non-blocking TLS call did: moved `bytes`, or, when `waitFor` is
// not 0, nothing until the socket is ready for `waitFor` (POLLIN, POLLOUT).
struct TlsProgress {
  size_t bytes = 0;
  short waitFor = 0;
};

// The TLS session of one connection; inactive until begin(). Not copyable.
class TlsSession {
 public:
  TlsSession() = default;
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  bool active() const { return ssl_ != nullptr; }

  // Puts TLS on the connected socket `fd`, to verify the server as `host`.
  // Fails when the process cannot use TLS (its context or trusted roots did
  // not load) or `host` names nothing a certificate could be checked
  // against.
  Status begin(int fd, const std::string& host);

  // One step of the handshake; done when waitFor is 0. A certificate that
  // fails verification fails it with the reason.
  Result<TlsProgress> handshake();

  // Reads up to `size` bytes. bytes 0 with waitFor 0 is the end of the
  // stream.
  Result<TlsProgress> read(char* buffer, size_t size);

  // Writes some of `data`.
  Result<TlsProgress> write(std::string_view data);

  // For an idle connection whose socket became readable: whether what
  // arrived were records that carry no data (a late session ticket), so
  // the connection can still carry a request.
  bool onlyControlRecordsArrived();

  // Bytes put on the wire so far, TLS records included.
  uint64_t bytesSent() const;

 private:
  ssl_st* ssl_ = nullptr;
};

}  // namespace korvel
