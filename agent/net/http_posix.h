#pragma once

// The POSIX transport with the clock it judges idle connections by made
// replaceable, so that tests can show when a kept connection is too old to
// reuse without waiting for it. The agent uses makePlatformTransport().

#include <functional>
#include <memory>

#include "base/context.h"
#include "net/http.h"

namespace korvel {

// The POSIX transport whose connection pool reads the time from `now`
// (deadlines still follow the real clock).
std::shared_ptr<HttpTransport> makePosixTransport(std::function<Clock::time_point()> now);

}  // namespace korvel
