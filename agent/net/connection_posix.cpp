#include "net/connection_posix.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "net/net_posix.h"
#include "net/net_socket.h"

namespace korvel {

namespace {

using netdetail::Readiness;

constexpr size_t readChunk = size_t{16} * 1024;

Error ioTimeout() { return Error("i/o timeout", ErrorKind::timedOut); }

}  // namespace

void WakeConnection::operator()() const noexcept {
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
}

PosixConnection::PosixConnection() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
}

PosixConnection::~PosixConnection() {
  for (int fd : {fd_, wakeRead_, wakeWrite_}) {
    if (fd >= 0) ::close(fd);
  }
}

Status PosixConnection::dial(const std::string& host, int port, Clock::time_point deadline,
                             const std::stop_token& stop) {
  const int wake = wakeRead_;
  auto connected = netdetail::dialEndpoints(
      host, static_cast<uint16_t>(port), deadline, stop,
      [wake](const netdetail::SocketAddress& address, Clock::time_point until) -> Result<intptr_t> {
        auto fd = netdetail::connectSocket(address, until, wake);
        if (!fd) return fail(std::move(fd.error()));
        return static_cast<intptr_t>(*fd);
      });
  if (!connected) return fail(std::move(connected.error()));
  fd_ = static_cast<int>(*connected);
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return {};
}

Status PosixConnection::startTls(const std::string& host, Clock::time_point deadline) {
  if (auto begun = tls_.begin(fd_, host); !begun) return begun;
  for (;;) {
    auto step = tls_.handshake();
    if (!step) return fail(std::move(step.error()));
    if (step->waitFor == 0) return {};
    if (auto waited = wait(step->waitFor, deadline); !waited) return waited;
  }
}

void PosixConnection::consume(size_t n) {
  consumed_ += n;
  if (consumed_ == input_.size()) {
    input_.clear();
    consumed_ = 0;
  }
}

void PosixConnection::discardPending() {
  input_.clear();
  consumed_ = 0;
}

Result<size_t> PosixConnection::readSome(char* buffer, size_t size, Clock::time_point deadline) {
  for (;;) {
    short events = POLLIN;
    if (tls_.active()) {
      auto step = tls_.read(buffer, size);
      if (!step) return fail(std::move(step.error()));
      if (step->waitFor == 0) return step->bytes;
      events = step->waitFor;
    } else {
      ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("read: " + errnoText(errno));
    }
    if (auto waited = wait(events, deadline); !waited) return fail(std::move(waited.error()));
  }
}

Result<size_t> PosixConnection::fill(Clock::time_point deadline) {
  // Read on the stack and appended: growing the string first would
  // zero-fill a whole chunk on every read.
  char chunk[readChunk];
  auto n = readSome(chunk, sizeof chunk, deadline);
  if (n) input_.append(chunk, *n);
  return n;
}

Status PosixConnection::writeAll(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    short events = POLLOUT;
    if (tls_.active()) {
      auto step = tls_.write(data);
      if (!step) return fail(std::move(step.error()));
      if (step->waitFor == 0) {
        data.remove_prefix(step->bytes);
        continue;
      }
      events = step->waitFor;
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

bool PosixConnection::stillOpen() {
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, 0) == 0) return true;
  if (!tls_.active() || (ready.revents & (POLLHUP | POLLERR)) != 0) return false;
  // TLS may have records that carry no data (a late session ticket).
  return tls_.onlyControlRecordsArrived();
}

Status PosixConnection::wait(short events, Clock::time_point deadline) {
  switch (netdetail::waitSocket(fd_, events, deadline, wakeRead_)) {
    case Readiness::ready: return {};
    case Readiness::woken: return fail(RunContext::cancelledError());
    case Readiness::timedOut: break;
  }
  return fail(ioTimeout());
}

}  // namespace korvel
