#include "ticker.h"

namespace korvel {

Ticker::Ticker(Clock::duration period, Clock::time_point start)
    : start_(start), period_(period.count() > 0 ? period : Clock::duration(1)), next_(addSaturating(start, period_)) {}

bool Ticker::take(Clock::time_point now) {
  if (now < next_) return false;
  // The pending tick is consumed; the ones that fell while nobody waited are
  // dropped, so the next is the first multiple of the period after now.
  // Worked out from the last tick at or before now, which cannot overflow,
  // and moved on by one period without wrapping round.
  auto elapsed = now - start_;
  next_ = addSaturating(now - elapsed % period_, period_);
  return true;
}

bool Ticker::wait(const RunContext& ctx) {
  if (ctx.cancelled()) return false;
  if (take(Clock::now())) return true;
  if (!ctx.waitUntil(next_)) return false;
  take(std::max(Clock::now(), next_));
  return true;
}

}  // namespace korvel
