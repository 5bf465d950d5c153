#include "telemetry/snapshot.h"

#include <chrono>

#include "telemetry/minecraft.h"
#include "telemetry/system.h"

namespace korvel {

const snapshotSources& systemSnapshotSources() {
  static const snapshotSources sources{
      .hostName = hostName,
      .systemSample = collectSystemMetricsConfigured,
      .logicalCpus = logicalCpuCount,
      .now = [] { return Clock::now(); },
      .probeMinecraft = collectMinecraft,
  };
  return sources;
}

Metrics collectFrom(const snapshotSources& sources, Clock::time_point started,
                    const agentConfiguration& configuration) {
  auto host = sources.hostName();
  systemMetrics sample = sources.systemSample(configuration.Temperature);
  int64_t cpus = sources.logicalCpus();
  // Whole seconds, the fraction dropped: 59.9 seconds is 59.
  auto agentUptime = std::chrono::duration_cast<std::chrono::seconds>(sources.now() - started);

  Metrics metrics;
  metrics.Hostname = host ? std::move(*host) : std::string();
  metrics.OperatingSystem = operatingSystemName();
  metrics.Architecture = architectureName();
  metrics.LogicalCPUs = cpus;
  metrics.CPUUsagePercent = sample.CPUUsagePercent;
  metrics.MemoryUsedBytes = sample.MemoryUsedBytes;
  metrics.MemoryTotalBytes = sample.MemoryTotalBytes;
  metrics.DiskUsedBytes = sample.DiskUsedBytes;
  metrics.DiskTotalBytes = sample.DiskTotalBytes;
  metrics.TemperatureCelsius = sample.TemperatureCelsius;
  metrics.SystemUptimeSeconds = sample.SystemUptimeSeconds;
  metrics.AgentUptimeSeconds = agentUptime.count();
  metrics.AgentVersion = KORVEL_AGENT_VERSION;
  metrics.Capabilities = {std::string(agentUpdateCapability)};

  // The probe runs last, so its seconds are not in the agent uptime.
  if (configuration.Minecraft.Enabled) {
    MinecraftMetrics probed = sources.probeMinecraft(configuration.Minecraft);
    metrics.Checks.push_back(minecraftCheck(configuration.Minecraft, probed));
    metrics.Minecraft = std::move(probed);
  }
  return metrics;
}

Metrics collectConfigured(Clock::time_point started, const agentConfiguration& configuration) {
  return collectFrom(systemSnapshotSources(), started, configuration);
}

Metrics collect(Clock::time_point started) {
  return collectFrom(systemSnapshotSources(), started, agentConfiguration{});
}

}  // namespace korvel
