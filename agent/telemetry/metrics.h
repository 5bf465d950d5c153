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
  std::string kind;       // "kind"
  std::string name;       // "name"
  bool healthy = false;   // "healthy"
  int64_t latencyMs = 0;  // "latencyMs", omitted when 0
  std::string message;    // "message", omitted when empty

  bool operator==(const Check&) const = default;
};

// The game server's status ("minecraft").
struct MinecraftMetrics {
  bool online = false;                   // "online"
  int64_t playersOnline = 0;             // "playersOnline"
  int64_t playersMax = 0;                // "playersMax"
  std::vector<std::string> playerNames;  // "playerNames", omitted when empty
  std::string version;                   // "version", omitted when empty
  int64_t latencyMs = 0;                 // "latencyMs", omitted when 0
  std::string error;                     // "error", omitted when empty

  bool operator==(const MinecraftMetrics&) const = default;
};

// The metrics snapshot sent with enrollment and every heartbeat.
struct Metrics {
  std::string hostname;                       // "hostname"
  std::string operatingSystem;                // "operatingSystem"
  std::string architecture;                   // "architecture"
  int64_t logicalCpus = 0;                    // "logicalCpus"
  double cpuUsagePercent = 0;                 // "cpuUsagePercent"
  uint64_t memoryUsedBytes = 0;               // "memoryUsedBytes"
  uint64_t memoryTotalBytes = 0;              // "memoryTotalBytes"
  uint64_t diskUsedBytes = 0;                 // "diskUsedBytes"
  uint64_t diskTotalBytes = 0;                // "diskTotalBytes"
  std::optional<double> temperatureCelsius;   // "temperatureCelsius", omitted when absent
  int64_t systemUptimeSeconds = 0;            // "systemUptimeSeconds"
  int64_t agentUptimeSeconds = 0;             // "agentUptimeSeconds"
  std::string agentVersion;                   // "agentVersion"
  std::vector<std::string> capabilities;      // "capabilities"
  std::vector<Check> checks;                  // "checks", [] when empty, never null
  std::optional<MinecraftMetrics> minecraft;  // "minecraft", omitted when absent

  bool operator==(const Metrics&) const = default;
};

struct MinecraftConfiguration {
  bool enabled = false;  // "enabled"
  std::string host;      // "host"
  int64_t port = 0;      // "port"

  bool operator==(const MinecraftConfiguration&) const = default;
};

// The remote configuration; its zero value turns both probes off.
struct AgentConfiguration {
  bool temperature = false;          // "temperature"
  MinecraftConfiguration minecraft;  // "minecraft"

  bool operator==(const AgentConfiguration&) const = default;
};

}  // namespace korvel
