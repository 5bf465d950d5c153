#pragma once

// The run context: one cancellation shared by everything the agent run does.
// Interrupt and termination requests cancel it; every wait, request and
// download observes it. Waits wake at once when it is cancelled.

#include <chrono>
#include <stop_token>

#include "base/error.h"

namespace korvel {

using Clock = std::chrono::steady_clock;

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
  bool waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

 private:
  std::stop_source source_;
};

// Sleeps until `deadline` or until `token` is stopped; true when the
// deadline was reached.
bool sleepUntil(Clock::time_point deadline, std::stop_token token);

}  // namespace korvel
