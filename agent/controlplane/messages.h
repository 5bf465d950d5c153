#pragma once

// Every message exchanged with the Korvel API, as plain records, and their
// JSON forms. Records are written with their keys in the order declared here,
// keys documented as "omitted when empty" left out when false, zero, empty or
// absent. Request bodies are key-to-value maps on the wire, so their records
// declare their members in ascending byte order of the key.
//
// Answers are decoded into fresh, zeroed records: missing keys and nulls leave
// zero values, unknown keys are ignored, keys match exactly first and then
// without regard to letter case, and a value of the wrong type fails the
// whole decode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "telemetry/metrics.h"
#include "update/update_command.h"

namespace korvel {

// Answer to POST /v1/agents/enroll.
struct enrollmentResponse {
  std::string AgentID;      // "agentId"
  std::string DeviceToken;  // "deviceToken"
  std::string PairingCode;  // "pairingCode"

  bool operator==(const enrollmentResponse&) const = default;
};

// Answer to both heartbeats.
struct heartbeatResponse {
  bool OK = false;                            // "ok"
  std::string PairingCode;                    // "pairingCode"
  agentConfiguration Configuration;           // "configuration"
  std::optional<agentUpdateCommand> Command;  // "command"; absent or null means none

  bool operator==(const heartbeatResponse&) const = default;
};

// Body of the enroll request: {"metrics":...,"name":...}.
struct enrollRequest {
  Metrics metrics;
  std::string name;

  bool operator==(const enrollRequest&) const = default;
};

// Body of the resume heartbeat: {"metrics":...}.
struct resumeRequest {
  Metrics metrics;

  bool operator==(const resumeRequest&) const = default;
};

// Body of a loop heartbeat: {"acceptCommands":true,"commandResult":...,"metrics":...},
// "commandResult" only while one is pending.
struct heartbeatRequest {
  bool acceptCommands = true;
  std::optional<commandResult> pendingResult;
  Metrics metrics;

  bool operator==(const heartbeatRequest&) const = default;
};

// JSON text of each record sent. Fails only for a number that JSON cannot
// hold (NaN or an infinity).
Result<std::string> toJson(const Metrics& value);
Result<std::string> toJson(const commandResult& value);
Result<std::string> toJson(const enrollRequest& value);
Result<std::string> toJson(const resumeRequest& value);
Result<std::string> toJson(const heartbeatRequest& value);

// Decoders for answers: one JSON value is read from the front of `body` and
// anything after it is ignored. An empty or truncated body fails. `out` is
// replaced by the decoded record only when the whole decode succeeds.
Status fromJson(std::string_view body, enrollmentResponse& out);
Status fromJson(std::string_view body, heartbeatResponse& out);

// Decoders for what the agent sends, under the same rules, for stand-ins of
// the control plane. A heartbeat body without "acceptCommands" reads as false.
Status fromJson(std::string_view body, Metrics& out);
Status fromJson(std::string_view body, commandResult& out);
Status fromJson(std::string_view body, enrollRequest& out);
Status fromJson(std::string_view body, resumeRequest& out);
Status fromJson(std::string_view body, heartbeatRequest& out);

}  // namespace korvel
