#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(AddSaturating, HoldsAtTheClocksEnds) {
  const auto max = Clock::time_point::max();
  const auto min = Clock::time_point::min();
  const auto t0 = Clock::time_point{} + 1000s;
  struct Case {
    Clock::time_point from;
    Clock::duration by;
    Clock::time_point expected;
  };
  const Case cases[] = {
      {t0, 5s, t0 + 5s},
      {t0, -5s, t0 - 5s},
      {t0, Clock::duration::max(), max},
      {t0, 2562047h + 47min, max},  // the largest interval the command line takes
      {max - 1s, 2s, max},
      {max, 1ns, max},
      {min + 1s, -2s, min},
      {min + 1s, Clock::duration::min(), min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from.time_since_epoch().count()) + " + " + std::to_string(c.by.count()));
    EXPECT_EQ(addSaturating(c.from, c.by), c.expected);
  }
}

// A far deadline must mean a long wait, not one that wraps round and ends
// at once; cancellation still ends it.
TEST(RunContext, FarDeadlinesWaitUntilCancelled) {
  for (Clock::duration far : {Clock::duration::max(), Clock::duration(2562047h + 47min), Clock::duration(24h * 365)}) {
    SCOPED_TRACE(far.count());
    RunContext ctx;
    auto begin = Clock::now();
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    EXPECT_FALSE(ctx.waitFor(far)) << "the wait ended before the cancellation";
    EXPECT_GE(Clock::now() - begin, 100ms);
    canceller.join();
    EXPECT_FALSE(ctx.waitUntil(Clock::time_point::max())) << "a cancelled context never waits";
  }
}

TEST(RunContext, NearDeadlinesAreReached) {
  RunContext ctx;
  auto begin = Clock::now();
  EXPECT_TRUE(ctx.waitFor(20ms));
  EXPECT_GE(Clock::now() - begin, 20ms);
  EXPECT_TRUE(ctx.waitUntil(Clock::now() - 1s)) << "a past deadline is reached at once";
}

}  // namespace
}  // namespace korvel
