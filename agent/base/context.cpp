/*
 * Deadline arithmetic that stops at the clock's ends, and a sleep that a stop token can cut short.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>

namespace korvel {

Clock::time_point addSaturating(Clock::time_point from, Clock::duration d) {
  using rep = Clock::duration::rep;
  rep sum = 0;
  // A sum overflows only when both operands have the same sign, so the sign of d tells which end
  // was passed.
  if (__builtin_add_overflow(from.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(sum));
}

bool sleepUntil(Clock::time_point deadline, const std::stop_token& token) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  waitReadyUntil(wake, lock, token, deadline, [] { return false; });
  // A stop wins even when the deadline has passed too.
  return !token.stop_requested() && Clock::now() >= deadline;
}

bool RunContext::waitUntil(Clock::time_point deadline) const { return sleepUntil(deadline, token()); }

}  // namespace korvel
