#pragma once

// A small TCP client (and, for tests and tools, a loopback listener) with
// time limits that hold: a dial ends by its deadline, name resolution
// included, and every read and write ends by the connection's deadline.
// Nothing here observes the agent's run cancellation; callers bound their
// work with deadlines instead.
//
// Error texts are lower case and say what was attempted and on which
// endpoints: "dial tcp 127.0.0.1:25565: connect: connection refused",
// "dial tcp: lookup nosuch.example: no such host",
// "read tcp 127.0.0.1:50012->127.0.0.1:25565: i/o timeout". Time-outs are of
// kind timedOut.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace korvel {

// "host:port" for a host name or IPv4 address, "[host]:port" for an IPv6
// literal (any host that contains a colon).
std::string joinHostPort(std::string_view host, int port);

// The reverse of joinHostPort. The port must be a decimal number from 0 to
// 65535.
struct HostAndPort {
  std::string host;
  uint16_t port = 0;
};
Result<HostAndPort> splitHostPort(std::string_view address);

// One open TCP connection, closed by its destructor. Move-only.
class TcpConnection {
 public:
  TcpConnection() = default;
  ~TcpConnection();
  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  bool isOpen() const { return socket_ != invalidSocket; }

  // Reads and writes that have not finished by `deadline` fail with an
  // i/o timeout; one set after the deadline passed fails at once.
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Reads what is available, up to `size` bytes, waiting for at least one.
  // 0 means the peer has closed its side: the end of the stream.
  Result<size_t> read(char* buffer, size_t size);

  // Writes all of `data`.
  Status write(std::string_view data);

  void close();

  // "ip:port" of this end and of the peer.
  const std::string& localAddress() const { return local_; }
  const std::string& remoteAddress() const { return remote_; }

  // The platform socket, for the platform code only.
  static constexpr intptr_t invalidSocket = -1;
  explicit TcpConnection(intptr_t socket);

 private:
  Error operationError(std::string_view operation, const std::string& cause, ErrorKind kind) const;

  intptr_t socket_ = invalidSocket;
  std::optional<Clock::time_point> deadline_;
  std::string local_;
  std::string remote_;
};

// Connects to `address` ("host:port", "[v6]:port"), trying each address the
// host resolves to in turn and giving each a fair share of the time left,
// and gives up at `deadline`.
Result<TcpConnection> dialTcp(std::string_view address, Clock::time_point deadline);

// A listening TCP socket, closed by its destructor. Move-only.
class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The port it listens on (useful after listening on port 0).
  uint16_t port() const { return port_; }

  // Waits for the next connection until `deadline`.
  Result<TcpConnection> accept(Clock::time_point deadline);

  void close();

  explicit TcpListener(intptr_t socket, uint16_t port) : socket_(socket), port_(port) {}

 private:
  intptr_t socket_ = TcpConnection::invalidSocket;
  uint16_t port_ = 0;
};

// Listens on `address`, an IP literal and a port ("127.0.0.1:0" picks a free
// port), with the given queue length for connections not yet accepted.
Result<TcpListener> listenTcp(std::string_view address, int backlog = 16);

}  // namespace korvel
