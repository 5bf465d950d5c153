#pragma once

// POSIX additions to the socket layer for code that must also stop waiting
// when another thread asks it to (the HTTP transport). A wake descriptor,
// the read end of an eventfd or a pipe, interrupts a wait by becoming
// readable; the caller owns it and drains it.

#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "net/net_socket.h"

namespace korvel::netdetail {

enum class Readiness { ready, woken, timedOut };

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), `wake` is
// readable (when it is not -1) or the deadline passes. An error or hang-up
// on `fd` counts as ready, so that the following call reports it.
Readiness waitSocket(int fd, short events, const std::optional<Clock::time_point>& deadline, int wake = -1);

// connectSocket that a readable `wake` ends with RunContext::cancelledError().
Result<int> connectSocket(const SocketAddress& address, Clock::time_point deadline, int wake);

}  // namespace korvel::netdetail
