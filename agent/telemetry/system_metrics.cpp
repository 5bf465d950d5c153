#include "telemetry/system_metrics.h"

#include <cmath>

#include "telemetry/temperature.h"

namespace korvel {

namespace {

CpuSample processCpuSample;
TemperatureSample processTemperatureSample;

}  // namespace

double roundToTenth(double value) { return std::round(value * 10) / 10; }

double usagePercent(uint64_t used, uint64_t total) {
  if (total == 0 || used > total) return 0;
  return std::round(static_cast<double>(used) / static_cast<double>(total) * 1000) / 10;
}

SystemMetrics collectSystemMetricsFrom(CpuSample& previous, const std::function<Result<RawSystemMetrics>()>& read,
                                       const std::function<std::optional<double>()>& temperature,
                                       bool includeTemperature) {
  auto raw = read();
  if (!raw) return SystemMetrics{};

  uint64_t idle = raw->cpuIdle;
  uint64_t total = raw->cpuTotal;
  {
    std::lock_guard lock(previous.mutex);
    // Counters that went backwards (a reset, a different source) cannot be
    // compared: the counters since boot stand in for this one reading.
    if (previous.total != 0 && raw->cpuTotal >= previous.total && raw->cpuIdle >= previous.idle) {
      idle = raw->cpuIdle - previous.idle;
      total = raw->cpuTotal - previous.total;
    }
    previous.idle = raw->cpuIdle;
    previous.total = raw->cpuTotal;
  }
  uint64_t used = total >= idle ? total - idle : 0;

  SystemMetrics sample;
  sample.cpuUsagePercent = usagePercent(used, total);
  sample.memoryUsedBytes = raw->memoryUsedBytes;
  sample.memoryTotalBytes = raw->memoryTotalBytes;
  sample.diskUsedBytes = raw->diskUsedBytes;
  sample.diskTotalBytes = raw->diskTotalBytes;
  sample.systemUptimeSeconds = raw->systemUptimeSeconds;
  if (includeTemperature) sample.temperatureCelsius = temperature();
  return sample;
}

SystemMetrics collectSystemMetricsConfigured(bool includeTemperature) {
  static const std::function<Result<RawSystemMetrics>()> read = readRawSystemMetrics;
  static const std::function<std::optional<double>()> temperature = cachedTemperature;
  return collectSystemMetricsFrom(processCpuSample, read, temperature, includeTemperature);
}

std::optional<double> cachedTemperatureFrom(TemperatureSample& sample, const std::function<Clock::time_point()>& now,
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
