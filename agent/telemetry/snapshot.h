#pragma once

// The metrics snapshot sent with enrollment and every heartbeat: what the
// machine is, how busy it is, how long it and the agent have been running,
// which agent version runs and what it can do, plus the temperature and the
// game-server probe when the remote configuration asks for them. A snapshot
// never fails: what cannot be read is reported as empty, zero or absent (or,
// for the game server, inside its own block and check entry), never logged.

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "telemetry/metrics.h"
#include "telemetry/system_metrics.h"

namespace korvel {

// A snapshot under `configuration`. `started` is when the agent run began,
// on the monotonic clock; the agent uptime counts whole seconds from it.
Metrics collectConfigured(Clock::time_point started, const AgentConfiguration& configuration);

// A snapshot under the zero configuration: no temperature, no probe.
Metrics collect(Clock::time_point started);

// Where a snapshot's parts come from; tests replace single sources.
struct SnapshotSources {
  std::function<Result<std::string>()> hostName;
  std::function<SystemMetrics(bool includeTemperature)> systemSample;
  std::function<int64_t()> logicalCpus;
  std::function<Clock::time_point()> now;
  std::function<MinecraftMetrics(const MinecraftConfiguration&)> probeMinecraft;
};

// The sources the agent uses: the operating system, the process-wide
// samples, the steady clock and the real probe.
const SnapshotSources& systemSnapshotSources();

Metrics collectFrom(const SnapshotSources& sources, Clock::time_point started, const AgentConfiguration& configuration);

}  // namespace korvel
