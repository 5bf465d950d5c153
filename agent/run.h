#pragma once

// The agent run: obtain an identity, publish the pairing code, then send a
// heartbeat with a fresh snapshot at a fixed rate until the run is cancelled
// or an update has been handed over. The result of an update that its
// helper rolled back, left beside the state file, is reported with the
// first heartbeats until one succeeds. The run owns its identity, pairing
// code, configuration and pending command result; everything happens on the
// caller's thread, one step at a time.

#include <functional>
#include <memory>
#include <string>

#include "base/agent_defaults.h"
#include "base/context.h"
#include "base/duration.h"
#include "controlplane/enrollment.h"
#include "controlplane/messages.h"
#include "net/http.h"

namespace korvel {

// What the run can be given besides its options: another HTTP transport
// with its request limit and another way of carrying out update commands
// (for tests and the soak benchmark; empty members take the real ones), how
// long an updated agent gets to report healthy beyond one interval, and
// where this agent, when an update helper watches it, leaves its mark of
// health after its first accepted heartbeat.
struct RunEnvironment {
  std::shared_ptr<HttpTransport> transport;
  std::function<Status(const RunContext&, const AgentUpdateCommand&)> startUpdate;
  Duration requestLimit = controlPlaneRequestTimeout;  // applies with `transport`
  Duration updateGrace = defaultUpdateGrace;
  std::string healthPath{};  // empty: nobody watches
  // Called once the mark is left: the watch is over (the console agent's
  // output, which went to the helper's log while it was watched, stops).
  std::function<void()> watchOver{};
  // Called once, after the first accepted heartbeat.
  std::function<void()> firstHeartbeat{};
};

// Runs the agent. Returns no error when the run was cancelled or an update
// was handed over; otherwise the error that made enrollment give up. The
// pairing files are removed on every way out.
Status runWithRetry(const RunContext& ctx, const std::string& apiURL, const std::string& name,
                    const std::string& statePath, Duration interval, const RetrySchedule& retryDelay,
                    const RunEnvironment& environment = {});

// The run as the program starts it: with the enrollment retry schedule.
Status run(const RunContext& ctx, const std::string& apiURL, const std::string& name, const std::string& statePath,
           Duration interval, const RunEnvironment& environment = {});

}  // namespace korvel
