#pragma once

// The POSIX wait for another process to end, in its two forms: through a
// pidfd where the kernel offers one, and by polling where it does not (old
// kernels, a seccomp filter, a container that forbids pidfd_open). Exposed
// so tests can run the polling form on any kernel.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace korvel {

// Waits by looking at process `pid` every `pause` until it has ended (gone,
// or a zombie nobody has collected yet, or with `startMark` replaced by a
// later process with its id), at most `limit`. A process of another user
// (EPERM) still counts as running. Error "process <pid> still
// runs after <limit>" when it outlasts the limit.
Status waitForExitByPolling(long long pid, std::chrono::steady_clock::duration limit,
                            std::chrono::milliseconds pause = std::chrono::milliseconds(100),
                            std::optional<int64_t> startMark = std::nullopt);

}  // namespace korvel
