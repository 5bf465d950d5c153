#pragma once

// A fixed-rate ticker: ticks fall at whole multiples of the period after
// start, whatever the consumer does in between. At most one tick is ever
// pending: when the consumer was busy past several ticks, the next wait
// returns at once for the first of them and the others are dropped, and
// later ticks keep their rhythm. It needs no thread: the pending tick is
// worked out from the clock when the consumer waits.

#include "base/context.h"

namespace korvel {

class Ticker {
 public:
  Ticker(Clock::duration period, Clock::time_point start = Clock::now());

  // Waits for the next tick; false when the context was cancelled first.
  bool wait(const RunContext& ctx);

  // When the next tick falls (already past when one is pending).
  Clock::time_point next() const { return next_; }

  // Consumes the pending tick as of `now` if there is one; true when it did.
  bool take(Clock::time_point now);

 private:
  Clock::time_point start_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace korvel
