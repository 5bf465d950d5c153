#pragma once

// The metrics snapshot as plain records, and the remote configuration that
// governs what a snapshot holds. The records are the control plane's: their
// members are declared in the order their JSON keys are written, and each
// member names its key.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// One health check of the snapshot ("checks"). Only the game-server probe
// produces one today.
struct Check {
  std::string Kind;       // "kind"
  std::string Name;       // "name"
  bool Healthy = false;   // "healthy"
  int64_t LatencyMS = 0;  // "latencyMs", omitted when 0
  std::string Message;    // "message", omitted when empty

  bool operator==(const Check&) const = default;
};

// The game server's status ("minecraft").
struct MinecraftMetrics {
  bool Online = false;                   // "online"
  int64_t PlayersOnline = 0;             // "playersOnline"
  int64_t PlayersMax = 0;                // "playersMax"
  std::vector<std::string> PlayerNames;  // "playerNames", omitted when empty
  std::string Version;                   // "version", omitted when empty
  int64_t LatencyMS = 0;                 // "latencyMs", omitted when 0
  std::string Error;                     // "error", omitted when empty

  bool operator==(const MinecraftMetrics&) const = default;
};

// The metrics snapshot sent with enrollment and every heartbeat.
struct Metrics {
  std::string Hostname;                       // "hostname"
  std::string OperatingSystem;                // "operatingSystem"
  std::string Architecture;                   // "architecture"
  int64_t LogicalCPUs = 0;                    // "logicalCpus"
  double CPUUsagePercent = 0;                 // "cpuUsagePercent"
  uint64_t MemoryUsedBytes = 0;               // "memoryUsedBytes"
  uint64_t MemoryTotalBytes = 0;              // "memoryTotalBytes"
  uint64_t DiskUsedBytes = 0;                 // "diskUsedBytes"
  uint64_t DiskTotalBytes = 0;                // "diskTotalBytes"
  std::optional<double> TemperatureCelsius;   // "temperatureCelsius", omitted when absent
  int64_t SystemUptimeSeconds = 0;            // "systemUptimeSeconds"
  int64_t AgentUptimeSeconds = 0;             // "agentUptimeSeconds"
  std::string AgentVersion;                   // "agentVersion"
  std::vector<std::string> Capabilities;      // "capabilities"
  std::vector<Check> Checks;                  // "checks", [] when empty, never null
  std::optional<MinecraftMetrics> Minecraft;  // "minecraft", omitted when absent

  bool operator==(const Metrics&) const = default;
};

struct minecraftConfiguration {
  bool Enabled = false;  // "enabled"
  std::string Host;      // "host"
  int64_t Port = 0;      // "port"

  bool operator==(const minecraftConfiguration&) const = default;
};

// The remote configuration; its zero value turns both probes off.
struct agentConfiguration {
  bool Temperature = false;          // "temperature"
  minecraftConfiguration Minecraft;  // "minecraft"

  bool operator==(const agentConfiguration&) const = default;
};

}  // namespace korvel
