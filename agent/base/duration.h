#pragma once

// Durations as users write them on the command line (15s, 1m30s, 1.5m, 2h,
// 500ms) and as log lines and the usage text print them (1s, 30s, 1m30s).

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

using Duration = std::chrono::nanoseconds;

// Parses one or more decimal numbers, each with an optional fraction and a
// unit (ns, us, µs, ms, s, m, h), optionally signed as a whole. A lone "0"
// is accepted; a number without a unit is an error, as is anything that
// overflows 64-bit nanoseconds.
Result<Duration> parseDuration(std::string_view text);

// The compact form: "0s", "1.5s", "1m30s", "2h0m0s", "500ms", "1.5µs".
std::string formatDuration(Duration d);

}  // namespace korvel
