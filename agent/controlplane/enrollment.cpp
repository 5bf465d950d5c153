#include "controlplane/enrollment.h"

#include <array>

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

Result<Enrollment> ensureEnrollment(const RunContext& ctx, const Client& api, const std::string& name,
                                    const Metrics& metrics, const std::string& statePath) {
  auto stored = loadIdentity(statePath);
  if (stored && stored->apiUrl == api.baseURL) {
    HeartbeatResponse answer;
    auto resumed = api.post(ctx, heartbeatPath(stored->agentId), stored->deviceToken, ResumeRequest{metrics}, &answer);
    if (resumed) return Enrollment{*stored, answer.pairingCode};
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
  if (auto saved = saveIdentity(statePath, identity); !saved) return wrapped("save agent identity: ", saved.error());
  return Enrollment{identity, answer.pairingCode};
}

Result<Enrollment> waitForEnrollment(const RunContext& ctx, const Client& api, const std::string& name,
                                     const Metrics& metrics, const std::string& statePath,
                                     const RetrySchedule& retryDelay, const std::function<void(const Error&)>& failed) {
  for (int attempt = 0;; ++attempt) {
    auto result = ensureEnrollment(ctx, api, name, metrics, statePath);
    if (result) return result;
    if (failed) failed(result.error());
    Duration delay = retryDelay(attempt);
    logLine("Korvel API unavailable; retrying in " + formatDuration(delay) + ": " + result.error().message());
    if (!ctx.waitFor(delay)) return fail(RunContext::cancelledError());
  }
}

}  // namespace korvel
