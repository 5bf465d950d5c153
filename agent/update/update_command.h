#pragma once

// An update command as the control plane sends it, and the report of a
// failed command that goes back with a later heartbeat.

#include <string>

namespace korvel {

struct agentUpdateCommand {
  std::string ID;             // "id"
  std::string Type;           // "type"
  std::string TargetVersion;  // "targetVersion"
  std::string DownloadURL;    // "downloadUrl"
  std::string SHA256;         // "sha256"

  bool operator==(const agentUpdateCommand&) const = default;
};

// The report of a failed command, sent with the next heartbeat.
struct commandResult {
  std::string ID;      // "id"
  std::string Status;  // "status"
  std::string Error;   // "error", omitted when empty

  bool operator==(const commandResult&) const = default;
};

}  // namespace korvel
