#include "base/context.h"

#include <condition_variable>
#include <mutex>

namespace korvel {

bool sleepUntil(Clock::time_point deadline, std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_until(lock, token, deadline, [] { return false; });
  return !token.stop_requested();
}

bool RunContext::waitUntil(Clock::time_point deadline) const { return sleepUntil(deadline, token()); }

}  // namespace korvel
