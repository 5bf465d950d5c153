#pragma once

// Peak resident memory of this process, for benchmarks that show a memory
// bound: the peak can be reset so each measured case starts from the
// memory it already holds. Linux only (benchmarks build natively).

#include <cstdint>
#include <fstream>
#include <string>

namespace korvel::benchmarking {

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"), or 0.
inline int64_t procStatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return 0;
}

// Resets the peak to the current resident size (Linux 4.0 and later).
inline void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace korvel::benchmarking
