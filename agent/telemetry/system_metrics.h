#pragma once

// The system sample of every snapshot: the counters of system.h turned into
// figures (processor usage since the previous reading, memory, disk, uptime)
// and, on request, the cached temperature.
//
// Two process-wide records keep state between snapshots, each under its own
// mutex: cpuSample, the processor counters of the last good reading, and
// temperatureSample, the last temperature attempt. The ...From functions
// take these records, the counter reader, the clock and the temperature
// reader as parameters so tests can drive them; the agent uses the plain
// functions, which work on the process-wide records.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "telemetry/system.h"

namespace korvel {

// The processed sample a snapshot copies from.
struct SystemMetrics {
  double cpuUsagePercent = 0;  // 0..100, at most one decimal
  uint64_t memoryUsedBytes = 0;
  uint64_t memoryTotalBytes = 0;
  uint64_t diskUsedBytes = 0;
  uint64_t diskTotalBytes = 0;
  std::optional<double> temperatureCelsius;  // absent unless asked for and read
  int64_t systemUptimeSeconds = 0;

  bool operator==(const SystemMetrics&) const = default;
};

// The processor counters of the last successful reading. total == 0 means
// there is none yet, so the next reading reports the average since boot.
struct CpuSample {
  std::mutex mutex;
  uint64_t idle = 0;
  uint64_t total = 0;
};

// The last temperature attempt: its accepted reading (absent when the
// attempt failed) and when the attempt ended (unset before the first).
struct TemperatureSample {
  std::mutex mutex;
  std::optional<double> value;
  std::optional<Clock::time_point> collectedAt;
};

// How long a temperature attempt, successful or not, is reused.
inline constexpr Clock::duration temperatureCacheLifetime = std::chrono::seconds(60);

// Readings outside this range (and NaN, infinities) are not believed.
inline constexpr double lowestPlausibleCelsius = -50;
inline constexpr double highestPlausibleCelsius = 200;

// Multiplies by 10, rounds to the nearest integer with halves away from zero
// and divides by 10: 47.25 gives 47.3, 62.5 / 10 gives 6.3.
double roundToTenth(double value);

// used / total as a percentage with one decimal; 0 when total is 0 or used
// exceeds total.
double usagePercent(uint64_t used, uint64_t total);

// One system sample. Never fails: counters that cannot be read give a sample
// of zeros with no temperature (and the previous processor counters are
// kept). The temperature is asked for only when includeTemperature is set
// and the counters were read.
SystemMetrics collectSystemMetricsConfigured(bool includeTemperature);

SystemMetrics collectSystemMetricsFrom(CpuSample& previous, const std::function<Result<RawSystemMetrics>()>& read,
                                       const std::function<std::optional<double>()>& temperature,
                                       bool includeTemperature);

// The temperature in degrees Celsius from the process-wide cache, refreshed
// by readTemperatureCelsius when the last attempt ended 60 seconds ago or
// more. Absent when the last attempt gave no believable reading. The mutex
// is held across the query, so a caller arriving meanwhile waits for it and
// receives its result instead of starting another.
std::optional<double> cachedTemperature();

std::optional<double> cachedTemperatureFrom(TemperatureSample& sample, const std::function<Clock::time_point()>& now,
                                            const std::function<Result<double>()>& read);

}  // namespace korvel
