#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "signals.h"
#include "signals_windows.h"

namespace korvel {
namespace {

// Wine cannot raise close, logoff or shutdown events, so they are delivered
// to the handler directly.
TEST(ConsoleEvents, EveryStopEventCancelsAndHoldsUntilTheRunReturned) {
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    RunContext ctx;
    SignalBinding binding(ctx);
    auto handled = std::async(std::launch::async, [event] { return handleConsoleEvent(event); });
    for (int i = 0; i < 500 && !ctx.cancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ctx.cancelled()) << event;
    EXPECT_EQ(handled.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the handler must hold the process while the run winds down";
    auto second = std::async(std::launch::async, [] { return handleConsoleEvent(CTRL_C_EVENT); });
    binding.release();
    EXPECT_TRUE(handled.get());
    EXPECT_TRUE(second.get()) << "a second request is absorbed";
  }
  EXPECT_FALSE(handleConsoleEvent(CTRL_C_EVENT)) << "nothing bound: default handling";
}

}  // namespace
}  // namespace korvel
