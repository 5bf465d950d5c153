#include "telemetry/system_metrics.h"

#include <cmath>

#include "telemetry/temperature.h"

namespace korvel {

namespace {

cpuSample processCpuSample;
temperatureSample processTemperatureSample;

}  // namespace

double roundToTenth(double value) { return std::round(value * 10) / 10; }

double usagePercent(uint64_t used, uint64_t total) {
  if (total == 0 || used > total) return 0;
  return std::round(static_cast<double>(used) / static_cast<double>(total) * 1000) / 10;
}

systemMetrics collectSystemMetricsFrom(cpuSample& previous, const std::function<Result<rawSystemMetrics>()>& read,
                                       const std::function<std::optional<double>()>& temperature,
                                       bool includeTemperature) {
  auto raw = read();
  if (!raw) return systemMetrics{};

  uint64_t idle = raw->CPUIdle;
  uint64_t total = raw->CPUTotal;
  {
    std::lock_guard lock(previous.mutex);
    // Counters that went backwards (a reset, a different source) cannot be
    // compared: the counters since boot stand in for this one reading.
    if (previous.total != 0 && raw->CPUTotal >= previous.total && raw->CPUIdle >= previous.idle) {
      idle = raw->CPUIdle - previous.idle;
      total = raw->CPUTotal - previous.total;
    }
    previous.idle = raw->CPUIdle;
    previous.total = raw->CPUTotal;
  }
  uint64_t used = total >= idle ? total - idle : 0;

  systemMetrics sample;
  sample.CPUUsagePercent = usagePercent(used, total);
  sample.MemoryUsedBytes = raw->MemoryUsedBytes;
  sample.MemoryTotalBytes = raw->MemoryTotalBytes;
  sample.DiskUsedBytes = raw->DiskUsedBytes;
  sample.DiskTotalBytes = raw->DiskTotalBytes;
  sample.SystemUptimeSeconds = raw->SystemUptimeSeconds;
  if (includeTemperature) sample.TemperatureCelsius = temperature();
  return sample;
}

systemMetrics collectSystemMetricsConfigured(bool includeTemperature) {
  static const std::function<Result<rawSystemMetrics>()> read = readRawSystemMetrics;
  static const std::function<std::optional<double>()> temperature = cachedTemperature;
  return collectSystemMetricsFrom(processCpuSample, read, temperature, includeTemperature);
}

std::optional<double> cachedTemperatureFrom(temperatureSample& sample, const std::function<Clock::time_point()>& now,
                                            const std::function<Result<double>()>& read) {
  std::lock_guard lock(sample.mutex);
  if (sample.collectedAt && now() - *sample.collectedAt < temperatureCacheLifetime) return sample.value;

  auto reading = read();
  // The range test is made on the number as read: 200.04 would round to
  // 200.0 but is still out of range.
  if (reading && std::isfinite(*reading) && *reading >= lowestPlausibleCelsius && *reading <= highestPlausibleCelsius) {
    sample.value = roundToTenth(*reading);
  } else {
    sample.value.reset();
  }
  // The lifetime counts from the end of the attempt, so a slow query does
  // not shorten the pause before the next one.
  sample.collectedAt = now();
  return sample.value;
}

std::optional<double> cachedTemperature() {
  static const std::function<Clock::time_point()> now = [] { return Clock::now(); };
  static const std::function<Result<double>()> read = readTemperatureCelsius;
  return cachedTemperatureFrom(processTemperatureSample, now, read);
}

}  // namespace korvel
