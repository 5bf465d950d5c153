#pragma once

// One connection of the POSIX transport: a non-blocking TCP socket,
// possibly with TLS on it, the bytes received on it that nobody has
// consumed yet, and a wake pipe. Every wait polls the socket together with
// the pipe's read end, which a stop request writes to, so cancelling ends a
// lookup, a connect, the TLS handshake or a read at once.

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/tls_posix.h"

namespace korvel {

// Writes to a connection's wake pipe: what a stop request runs.
struct WakeConnection {
  int fd;
  void operator()() const noexcept;
};

class PosixConnection {
 public:
  PosixConnection();
  ~PosixConnection();
  PosixConnection(const PosixConnection&) = delete;
  PosixConnection& operator=(const PosixConnection&) = delete;

  // Whether the wake pipe could be made; a connection without one is not
  // used.
  bool usable() const { return wakeRead_ >= 0; }
  bool connected() const { return fd_ >= 0; }
  // What a stop request runs to end this connection's waits.
  WakeConnection waker() const { return WakeConnection{wakeWrite_}; }

  // Opens the TCP connection to `host:port`; a stop request or the
  // deadline ends the name lookup and every connect attempt.
  Status dial(const std::string& host, int port, Clock::time_point deadline, const std::stop_token& stop);

  // Starts TLS on the connection and verifies the server as `host`.
  Status startTls(const std::string& host, Clock::time_point deadline);

  // The bytes received and not yet consumed.
  std::string_view pending() const { return std::string_view(input_).substr(consumed_); }
  void consume(size_t n);
  // Forgets what was received and not consumed.
  void discardPending();

  // Reads what is available into `buffer`, waiting for at least one byte;
  // 0 is the end of the stream.
  Result<size_t> readSome(char* buffer, size_t size, Clock::time_point deadline);

  // Appends what is available to the pending bytes.
  Result<size_t> fill(Clock::time_point deadline);

  Status writeAll(std::string_view data, Clock::time_point deadline);

  // Bytes put on the wire so far, TLS records included.
  uint64_t bytesSent() const { return tls_.active() ? tls_.bytesSent() : plainSent_; }

  // Whether an idle connection can carry another request: the server has
  // neither closed it nor sent anything unasked.
  bool stillOpen();

 private:
  Status wait(short events, Clock::time_point deadline);

  int fd_ = -1;
  TlsSession tls_;
  uint64_t plainSent_ = 0;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::string input_;  // received, not yet consumed: the front `consumed_` bytes are gone
  size_t consumed_ = 0;
};

}  // namespace korvel
