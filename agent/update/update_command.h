#pragma once

// An update command as the control plane sends it, and the report of a
// failed command that goes back with a later heartbeat.

#include <string>

namespace korvel {

struct AgentUpdateCommand {
  std::string id;             // "id"
  std::string type;           // "type"
  std::string targetVersion;  // "targetVersion"
  std::string downloadUrl;    // "downloadUrl"
  std::string sha256;         // "sha256"

  bool operator==(const AgentUpdateCommand&) const = default;
};

// The report of a failed command, sent with the next heartbeat.
struct CommandResult {
  std::string id;      // "id"
  std::string status;  // "status"
  std::string error;   // "error", omitted when empty

  bool operator==(const CommandResult&) const = default;
};

}  // namespace korvel
