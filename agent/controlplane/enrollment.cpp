#include "controlplane/enrollment.h"

#include <array>
#include <optional>

#include "base/log.h"
#include "controlplane/api_error.h"

namespace korvel {

using namespace std::chrono_literals;

Duration enrollmentRetryDelay(int attempt) {
  static constexpr std::array<Duration, 5> schedule = {1s, 2s, 5s, 10s, 30s};
  if (attempt < 0) attempt = 0;
  return schedule[std::min<size_t>(static_cast<size_t>(attempt), schedule.size() - 1)];
}

std::string heartbeatPath(const std::string& agentID) { return "/v1/agents/" + agentID + "/heartbeat"; }

namespace {

// An attempt up to the save: the identity to use, and whether the control
// plane has just issued it (and so it still has to be saved).
struct Obtained {
  Enrollment enrollment;
  bool issued = false;
};

Result<Obtained> obtainIdentity(const RunContext& ctx, const Client& api, const std::string& name,
                                const Metrics& metrics, const std::string& statePath) {
  auto stored = loadIdentity(statePath);
  if (stored && stored->apiUrl == api.baseURL) {
    HeartbeatResponse answer;
    auto resumed = api.post(ctx, heartbeatPath(stored->agentId), stored->deviceToken, ResumeRequest{metrics}, &answer);
    if (resumed) return Obtained{Enrollment{*stored, answer.pairingCode}, false};
    const ApiError* status = apiErrorOf(resumed.error());
    if (status == nullptr || status->statusCode != 401) return wrapped("resume agent: ", resumed.error());
    // Revoked: enroll anew in this same attempt; the old file stays until
    // the new identity replaces it.
  } else if (!stored && !stored.error().is(ErrorKind::notFound)) {
    logLine("Ignoring invalid agent state at " + statePath + ": " + stored.error().message());
  }

  EnrollmentResponse answer;
  auto enrolled = api.post(ctx, "/v1/agents/enroll", "", EnrollRequest{metrics, name}, &answer);
  if (!enrolled) return wrapped("enroll agent: ", enrolled.error());

  AgentIdentity identity{answer.agentId, answer.deviceToken, api.baseURL};
  if (!identity.valid() || answer.pairingCode.empty()) return fail("API returned incomplete enrollment");
  if (!identity.sendable()) return fail("API returned an agent ID or device token holding a line break or NUL");
  return Obtained{Enrollment{identity, answer.pairingCode}, true};
}

Status save(const std::string& statePath, const AgentIdentity& identity) {
  if (auto saved = saveIdentity(statePath, identity); !saved) return wrapped("save agent identity: ", saved.error());
  return {};
}

}  // namespace

Result<Enrollment> ensureEnrollment(const RunContext& ctx, const Client& api, const std::string& name,
                                    const Metrics& metrics, const std::string& statePath) {
  auto obtained = obtainIdentity(ctx, api, name, metrics, statePath);
  if (!obtained) return fail(std::move(obtained.error()));
  if (obtained->issued) {
    if (auto saved = save(statePath, obtained->enrollment.identity); !saved) return fail(std::move(saved.error()));
  }
  return std::move(obtained->enrollment);
}

Result<Enrollment> waitForEnrollment(const RunContext& ctx, const Client& api, const std::string& name,
                                     const Metrics& metrics, const std::string& statePath,
                                     const RetrySchedule& retryDelay) {
  // An identity the control plane issued but the state file could not
  // take. Only its save is tried again: each new enrollment would leave the
  // control plane one more agent that never reports.
  std::optional<Enrollment> unsaved;
  for (int attempt = 0;; ++attempt) {
    Status outcome;
    if (!unsaved) {
      auto obtained = obtainIdentity(ctx, api, name, metrics, statePath);
      if (obtained && !obtained->issued) return std::move(obtained->enrollment);
      if (obtained) unsaved = std::move(obtained->enrollment);
      else outcome = fail(std::move(obtained.error()));
    }
    if (unsaved) {
      outcome = save(statePath, unsaved->identity);
      if (outcome) return std::move(*unsaved);
    }
    Duration delay = retryDelay(attempt);
    logLine("Korvel API unavailable; retrying in " + formatDuration(delay) + ": " + outcome.error().message());
    if (!ctx.waitFor(delay)) return fail(RunContext::cancelledError());
  }
}

}  // namespace korvel
