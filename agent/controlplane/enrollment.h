#pragma once

// Obtaining an identity for the control plane in use: resume the one in the
// state file with a single heartbeat when it was issued under the same base
// URL and is still accepted, otherwise enroll anew and save the new identity.
// waitForEnrollment repeats attempts on a fixed schedule until one succeeds
// or the run is cancelled; once the control plane has issued an identity it
// keeps it and repeats only the save, so a state file that cannot be written
// costs the control plane at most one enrollment per call.

#include <functional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "controlplane/client.h"
#include "controlplane/identity.h"
#include "controlplane/messages.h"

namespace korvel {

struct Enrollment {
  AgentIdentity identity;
  std::string pairingCode;  // empty after resuming an agent that is already paired
};

// Maps an attempt number (from 0) to the wait before the next attempt.
using RetrySchedule = std::function<Duration(int attempt)>;

// 1s, 2s, 5s, 10s, then 30s for every later attempt.
Duration enrollmentRetryDelay(int attempt);

// One attempt. Errors: "resume agent: %w", "enroll agent: %w",
// "API returned incomplete enrollment", "save agent identity: %w".
Result<Enrollment> ensureEnrollment(const RunContext& ctx, const Client& api, const std::string& name,
                                    const Metrics& metrics, const std::string& statePath);

// Attempts until one succeeds; every attempt sends the same snapshot. After
// an enrollment whose save failed, the later attempts only save that
// identity again (logged with the same retry line). The only error is the
// context's own cancellation.
Result<Enrollment> waitForEnrollment(const RunContext& ctx, const Client& api, const std::string& name,
                                     const Metrics& metrics, const std::string& statePath,
                                     const RetrySchedule& retryDelay);

// The heartbeat path of an agent: "/v1/agents/" + ID + "/heartbeat". The ID
// is inserted as issued, unescaped.
std::string heartbeatPath(const std::string& agentID);

}  // namespace korvel
