#pragma once

// The machine's own counters and identity, read from the operating system:
// processor times, physical memory, the system drive's space, the time since
// boot, the host name and the processor count. Each platform has its own
// reading behind this header (system_windows.cpp, system_linux.cpp); the
// arithmetic on top of it lives in system_metrics.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

// One reading of the counters. The processor times are totals since boot in
// the platform's own unit, which cancels out of every use: only differences
// and ratios of them are meaningful.
struct RawSystemMetrics {
  uint64_t cpuIdle = 0;   // idle time since boot, summed over all processors
  uint64_t cpuTotal = 0;  // all processor time since boot, idle included
  uint64_t memoryUsedBytes = 0;
  uint64_t memoryTotalBytes = 0;
  uint64_t diskUsedBytes = 0;  // the system drive (Windows) or "/" (Linux)
  uint64_t diskTotalBytes = 0;
  int64_t systemUptimeSeconds = 0;  // whole seconds since boot

  bool operator==(const RawSystemMetrics&) const = default;
};

// Reads the counters once. Fails as a whole: either every field is set or
// an error tells which read failed.
Result<RawSystemMetrics> readRawSystemMetrics();

// The machine's host name (on Windows its physical DNS host name).
Result<std::string> hostName();

// The number of logical processors available to this process, counted once
// when the process starts.
int64_t logicalCpuCount();

// "windows" or "linux".
std::string_view operatingSystemName();

// The architecture this build runs on: "amd64" or "arm64".
std::string_view architectureName();

}  // namespace korvel
