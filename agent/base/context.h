#pragma once

// The run context: one cancellation shared by everything the agent run does.
// Interrupt and termination requests cancel it; every wait, request and
// download observes it. Waits wake at once when it is cancelled.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <stop_token>

#include "base/error.h"

namespace korvel {

using Clock = std::chrono::steady_clock;

// `from` moved by `d`, held at the clock's ends instead of wrapping round:
// every deadline and tick is worked out with it, so a duration near the
// largest one (a valid -interval) means "practically never", not "at once".
Clock::time_point addSaturating(Clock::time_point from, Clock::duration d);

class RunContext {
 public:
  RunContext() = default;
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  // Cancels the context; later calls do nothing. Safe from any thread, but
  // not from a POSIX signal handler (use a relay thread there).
  void cancel() { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }

  // The error every operation cut short by cancellation reports.
  static Error cancelledError() { return Error("context canceled", ErrorKind::cancelled); }

  // Sleeps until `deadline` or until cancellation; returns true when the
  // deadline was reached, false when the context was cancelled first.
  bool waitUntil(Clock::time_point deadline) const;
  bool waitFor(Clock::duration d) const { return waitUntil(addSaturating(Clock::now(), d)); }

 private:
  std::stop_source source_;
};

// Waits on `wake` until `ready()` holds, `stop` is requested or `deadline`
// passes; returns ready(). Far deadlines are waited for in steps of a day:
// a condition variable may convert its deadline to another clock
// internally (mingw's threads do), where a far one would wrap round and
// end the wait at once.
template <class Lock, class Ready>
bool waitReadyUntil(std::condition_variable_any& wake, Lock& lock, const std::stop_token& stop,
                    Clock::time_point deadline, Ready ready) {
  for (;;) {
    if (ready()) return true;
    if (stop.stop_requested()) return false;
    Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    wake.wait_until(lock, stop, std::min(deadline, addSaturating(now, std::chrono::hours(24))), ready);
  }
}

// Sleeps until `deadline` or until `token` is stopped; true when the
// deadline was reached. Any deadline works, the clock's largest included.
bool sleepUntil(Clock::time_point deadline, const std::stop_token& token);

}  // namespace korvel
