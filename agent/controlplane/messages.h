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
struct EnrollmentResponse {
  std::string agentId;      // "agentId"
  std::string deviceToken;  // "deviceToken"
  std::string pairingCode;  // "pairingCode"

  bool operator==(const EnrollmentResponse&) const = default;
};

// Answer to both heartbeats.
struct HeartbeatResponse {
  bool ok = false;                            // "ok"
  std::string pairingCode;                    // "pairingCode"
  AgentConfiguration configuration;           // "configuration"
  std::optional<AgentUpdateCommand> command;  // "command"; absent or null means none

  bool operator==(const HeartbeatResponse&) const = default;
};

// Body of the enroll request: {"metrics":...,"name":...}.
struct EnrollRequest {
  Metrics metrics;
  std::string name;

  bool operator==(const EnrollRequest&) const = default;
};

// Body of the resume heartbeat: {"metrics":...}.
struct ResumeRequest {
  Metrics metrics;

  bool operator==(const ResumeRequest&) const = default;
};

// Body of a loop heartbeat: {"acceptCommands":true,"commandResult":...,"metrics":...},
// "commandResult" only while one is pending.
struct HeartbeatRequest {
  bool acceptCommands = true;
  std::optional<CommandResult> pendingResult;
  Metrics metrics;

  bool operator==(const HeartbeatRequest&) const = default;
};

// JSON text of each record sent. Fails only for a number that JSON cannot
// hold (NaN or an infinity).
Result<std::string> toJson(const Metrics& value);
Result<std::string> toJson(const CommandResult& value);
Result<std::string> toJson(const EnrollRequest& value);
Result<std::string> toJson(const ResumeRequest& value);
Result<std::string> toJson(const HeartbeatRequest& value);

// Decoders for answers: one JSON value is read from the front of `body` and
// anything after it is ignored. An empty or truncated body fails. `out` is
// replaced by the decoded record only when the whole decode succeeds.
Status fromJson(std::string_view body, EnrollmentResponse& out);
Status fromJson(std::string_view body, HeartbeatResponse& out);

// Decoders for what the agent sends, under the same rules, for stand-ins of
// the control plane. A heartbeat body without "acceptCommands" reads as false.
Status fromJson(std::string_view body, Metrics& out);
Status fromJson(std::string_view body, CommandResult& out);
Status fromJson(std::string_view body, EnrollRequest& out);
Status fromJson(std::string_view body, ResumeRequest& out);
Status fromJson(std::string_view body, HeartbeatRequest& out);

}  // namespace korvel
