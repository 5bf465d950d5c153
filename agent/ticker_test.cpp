#include "ticker.h"

#include <gtest/gtest.h>

#include <thread>

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, KeepsRhythmAndHoldsAtMostOnePendingTick) {
  const auto t0 = Clock::time_point{} + 1000s;
  Ticker ticker(5s, t0);
  EXPECT_EQ(ticker.next(), t0 + 5s) << "the first tick falls one period after the start";
  EXPECT_FALSE(ticker.take(t0 + 4s));
  EXPECT_TRUE(ticker.take(t0 + 5s));
  EXPECT_EQ(ticker.next(), t0 + 10s);
  // A heartbeat of 12 s from 5 s to 17 s: the tick at 10 s is pending, the
  // one at 15 s is dropped, and the next falls at 20 s.
  EXPECT_TRUE(ticker.take(t0 + 17s));
  EXPECT_FALSE(ticker.take(t0 + 17s)) << "only one tick was pending";
  EXPECT_EQ(ticker.next(), t0 + 20s);
  EXPECT_TRUE(ticker.take(t0 + 20s + 1ms));
  EXPECT_EQ(ticker.next(), t0 + 25s);
}

// An interval near the largest duration is valid: its ticks lie beyond the
// clock's end, so none is ever due, rather than one at every wait.
TEST(Ticker, IntervalsNearTheLargestDurationNeverTick) {
  for (Clock::duration period : {Clock::duration(2562047h + 47min), Clock::duration::max()}) {
    SCOPED_TRACE(period.count());
    const auto start = Clock::now();
    Ticker ticker(period, start);
    EXPECT_EQ(ticker.next(), Clock::time_point::max());
    EXPECT_FALSE(ticker.take(start + 1h));
    RunContext ctx;
    std::thread canceller([&] {
      std::this_thread::sleep_for(50ms);
      ctx.cancel();
    });
    EXPECT_FALSE(ticker.wait(ctx)) << "a tick came instead of the cancellation";
    canceller.join();
  }
  // A start late on the clock: the tick after a late take stays at the end.
  const auto late = Clock::time_point::max() - 10s;
  Ticker ticker(8s, late);
  EXPECT_TRUE(ticker.take(late + 9s));
  EXPECT_EQ(ticker.next(), Clock::time_point::max());
}

TEST(Ticker, WaitEndsAtOnceOnCancellation) {
  RunContext ctx;
  Ticker ticker(10min);
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto begin = Clock::now();
  EXPECT_FALSE(ticker.wait(ctx));
  EXPECT_LT(Clock::now() - begin, 5s);
  canceller.join();
}

TEST(Ticker, WaitReturnsOnTheTick) {
  RunContext ctx;
  auto begin = Clock::now();
  Ticker ticker(30ms, begin);
  EXPECT_TRUE(ticker.wait(ctx));
  EXPECT_GE(Clock::now() - begin, 30ms);
  EXPECT_TRUE(ticker.wait(ctx));
  EXPECT_GE(Clock::now() - begin, 60ms);
}

}  // namespace
}  // namespace korvel
