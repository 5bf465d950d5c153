#pragma once

// The keep-alive rules of a transport that keeps its own connections, apart
// from its sockets: which idle connection serves the next request to a
// destination, when one is too old or too many to keep, and when a request
// that failed on a kept connection may go again on a fresh one. The pool
// reads the time from a clock of the caller's, so tests can age
// connections without waiting.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvel {

// How long and how many idle connections a pool keeps.
struct ConnectionPoolLimits {
  // Connections idle for longer are not reused: servers and middleboxes
  // commonly drop idle connections after a minute or two, and a connection
  // dropped silently would cost a request its whole time limit.
  Clock::duration maxIdleTime = std::chrono::seconds(90);
  // Idle connections kept at once: the control plane and a download host.
  size_t maxIdle = 4;
};

// Idle connections by destination (`key`), newest last. A connection is
// handed out again only while it has been idle for less than maxIdleTime
// and its stillOpen() says the server has neither closed it nor sent
// anything unasked; one found otherwise is dropped (destroyed, which closes
// it). Giving back more than maxIdle drops the oldest. Thread-safe;
// connections are destroyed outside the lock.
template <class Connection>
  requires requires(Connection& c) {
    { c.stillOpen() } -> std::convertible_to<bool>;
  }
class ConnectionPool {
 public:
  explicit ConnectionPool(std::function<Clock::time_point()> now, ConnectionPoolLimits limits = {})
      : now_(std::move(now)), limits_(limits) {}

  // The newest usable idle connection to `key`, or nullptr. Those of `key`
  // looked at on the way that are too old or closed are dropped.
  std::unique_ptr<Connection> take(const std::string& key) {
    std::vector<std::unique_ptr<Connection>> stale;
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mutex_);
      for (size_t i = idle_.size(); i-- > 0 && !found;) {
        if (idle_[i].key != key) continue;
        Idle candidate = std::move(idle_[i]);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        if (now_() - candidate.since < limits_.maxIdleTime && candidate.connection->stillOpen()) {
          found = std::move(candidate.connection);
        } else {
          stale.push_back(std::move(candidate.connection));
        }
      }
    }
    return found;  // `stale` closes outside the lock
  }

  // Keeps `connection` to `key` for the next request there, idle from now.
  void giveBack(std::string key, std::unique_ptr<Connection> connection) {
    Idle entry{std::move(key), now_(), std::move(connection)};
    std::unique_ptr<Connection> dropped;
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(entry));
    if (idle_.size() > limits_.maxIdle) {
      dropped = std::move(idle_.front().connection);
      idle_.erase(idle_.begin());
    }
  }

  // How many connections are kept now.
  size_t idleCount() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  struct Idle {
    std::string key;
    Clock::time_point since;
    std::unique_ptr<Connection> connection;
  };

  std::function<Clock::time_point()> now_;
  ConnectionPoolLimits limits_;
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;
};

// Whether a request whose exchange failed may be sent again on a fresh
// connection: only when it went out on a kept connection (which the server
// may have closed while it was idle) and not one byte of it was sent. Once a
// byte went out the server may have acted on the request (an enrollment),
// so it is never sent twice; and a failure by the deadline or a stop
// request would end a fresh attempt too.
inline bool mayResendOnFreshConnection(bool reused, bool sentAny, const Error& error) {
  return reused && !sentAny && !error.is(ErrorKind::timedOut) && !error.is(ErrorKind::cancelled);
}

}  // namespace korvel
