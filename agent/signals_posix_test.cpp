#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "signals.h"

namespace korvel {
namespace {

bool waitCancelled(const RunContext& ctx) {
  for (int i = 0; i < 500 && !ctx.cancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ctx.cancelled();
}

TEST(Signals, FirstRequestCancelsLaterOnesAreAbsorbed) {
  for (int sig : {SIGINT, SIGTERM}) {
    RunContext ctx;
    SignalBinding binding(ctx);
    ASSERT_FALSE(ctx.cancelled());
    ::raise(sig);
    EXPECT_TRUE(waitCancelled(ctx)) << sig;
    // A second request while the run winds down must not end the process.
    ::raise(SIGINT);
    ::raise(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    binding.release();
  }
  struct sigaction now{};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "release restores the default handling";
}

}  // namespace
}  // namespace korvel
