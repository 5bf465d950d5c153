#pragma once

// The Linux reading of the counters, split into its sources so tests can feed
// it files of their own: /proc/stat for processor times, /proc/meminfo for
// memory, statvfs of a folder for the disk. Used by system_linux.cpp.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "telemetry/system.h"

namespace korvel {

// Processor times from the aggregate "cpu" line of /proc/stat: idle counts
// idle and iowait; total is the sum of every listed time.
struct CpuTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};
Result<CpuTimes> parseProcStat(std::string_view text);

// Physical memory from /proc/meminfo: total is MemTotal, used is MemTotal
// minus MemAvailable, both in bytes.
struct MemoryFigures {
  uint64_t used = 0;
  uint64_t total = 0;
};
Result<MemoryFigures> parseMemInfo(std::string_view text);

// Where the counters are read from.
struct LinuxCounterSources {
  std::string procStat = "/proc/stat";
  std::string memInfo = "/proc/meminfo";
  std::string diskRoot = "/";
};
Result<RawSystemMetrics> readRawSystemMetricsFrom(const LinuxCounterSources& sources);

}  // namespace korvel
