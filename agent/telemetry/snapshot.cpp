/*
 * Builds one Metrics value by asking the given sources in a fixed order: host name, machine
 * sample, processor count, clock and, if enabled, the game-server probe. collect and
 * collectConfigured differ only in the configuration they pass; both hand the shared system
 * sources to collectFrom, which does all the assembling.
 */
#include "telemetry/snapshot.h"

#include <chrono>

#include "base/agent_defaults.h"
#include "telemetry/minecraft.h"
#include "telemetry/system.h"

namespace korvel {

const SnapshotSources& systemSnapshotSources() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers that hold on to it.
  static const SnapshotSources sources{
      .hostName = hostName,
      .systemSample = collectSystemMetricsConfigured,
      .logicalCpus = logicalCpuCount,
      .now = [] { return Clock::now(); },
      .probeMinecraft = collectMinecraft,
  };
  return sources;
}

Metrics collectFrom(const SnapshotSources& sources, Clock::time_point started,
                    const AgentConfiguration& configuration) {
  auto host = sources.hostName();
  SystemMetrics sample = sources.systemSample(configuration.temperature);
  int64_t cpus = sources.logicalCpus();
  // Whole seconds, the fraction dropped: 59.9 seconds is 59.
  auto agentUptime = std::chrono::duration_cast<std::chrono::seconds>(sources.now() - started);

  Metrics metrics;
  // A failed host name read ends here: the error is dropped and the name is left empty.
  metrics.hostname = host ? std::move(*host) : std::string();
  metrics.operatingSystem = operatingSystemName();
  metrics.architecture = architectureName();
  metrics.logicalCpus = cpus;
  metrics.cpuUsagePercent = sample.cpuUsagePercent;
  metrics.memoryUsedBytes = sample.memoryUsedBytes;
  metrics.memoryTotalBytes = sample.memoryTotalBytes;
  metrics.diskUsedBytes = sample.diskUsedBytes;
  metrics.diskTotalBytes = sample.diskTotalBytes;
  metrics.temperatureCelsius = sample.temperatureCelsius;
  metrics.systemUptimeSeconds = sample.systemUptimeSeconds;
  metrics.agentUptimeSeconds = agentUptime.count();
  metrics.agentVersion = KORVEL_AGENT_VERSION;
  metrics.capabilities = {std::string(agentUpdateCommandType)};

  // The probe runs last, so its seconds are not in the agent uptime.
  if (configuration.minecraft.enabled) {
    MinecraftMetrics probed = sources.probeMinecraft(configuration.minecraft);
    // The check is made before the move on the next line; swapped, it would read a moved-from
    // result.
    metrics.checks.push_back(minecraftCheck(configuration.minecraft, probed));
    metrics.minecraft = std::move(probed);
  }
  return metrics;
}

Metrics collectConfigured(Clock::time_point started, const AgentConfiguration& configuration) {
  return collectFrom(systemSnapshotSources(), started, configuration);
}

Metrics collect(Clock::time_point started) {
  return collectFrom(systemSnapshotSources(), started, AgentConfiguration{});
}

}  // namespace korvel
