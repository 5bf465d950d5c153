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
struct rawSystemMetrics {
  uint64_t CPUIdle = 0;   // idle time since boot, summed over all processors
  uint64_t CPUTotal = 0;  // all processor time since boot, idle included
  uint64_t MemoryUsedBytes = 0;
  uint64_t MemoryTotalBytes = 0;
  uint64_t DiskUsedBytes = 0;  // the system drive (Windows) or "/" (Linux)
  uint64_t DiskTotalBytes = 0;
  int64_t SystemUptimeSeconds = 0;  // whole seconds since boot

  bool operator==(const rawSystemMetrics&) const = default;
};

// Reads the counters once. Fails as a whole: either every field is set or
// an error tells which read failed.
Result<rawSystemMetrics> readRawSystemMetrics();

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
