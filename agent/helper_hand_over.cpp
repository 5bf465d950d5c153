#include "helper_hand_over.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "update/update_arguments.h"

namespace korvel {

namespace {

bool wasGiven(const ParsedCommandLine& parsed, std::string_view name) {
  return std::find(parsed.given.begin(), parsed.given.end(), name) != parsed.given.end();
}

// Why the restarted agent, started with `agent`, would end at once (so it
// never reports healthy, whatever build it is); nothing when it would run.
std::optional<std::string> endsAtOnce(const ParsedCommandLine& agent) {
  if (agent.exitNow) return "its arguments do not parse";
  const Options& options = agent.options;
  if (!options.applyUpdate.empty()) return "its arguments start an update helper";
  if (isBlank(options.api)) return "it has no API URL";
  if (options.interval < std::chrono::seconds(5)) return "its interval is below 5s";
  return std::nullopt;
}

}  // namespace

HelperHandOver helperHandOver(const ParsedCommandLine& helper, const std::string& program, const Options& defaults,
                              const std::optional<std::string>& updateArguments) {
  const Options& told = helper.options;
  HelperHandOver out;
  out.handOver = UpdateHandOver{told.applyUpdate,  told.waitPID, told.updateID,
                                told.updateSHA256, told.state,   updateWatchWindow(told.interval, told.updateGrace)};
  if (told.waitStart > 0) out.handOver.waitStart = told.waitStart;
  out.handOver.undo = told.updateUndo;
  if (wasGiven(helper, "state") && wasGiven(helper, "interval")) return out;

  const std::vector<std::string> arguments = decodeUpdateArguments(updateArguments);
  const ParsedCommandLine agent = parseCommandLine(program, arguments, defaults);
  if (auto why = endsAtOnce(agent)) {
    out.handOver.watch = false;
    out.note = "Update handed over by an earlier agent; the new agent is not watched: " + *why;
    return out;
  }
  out.handOver.statePath = agent.options.state;
  out.handOver.watchWindow = updateWatchWindow(agent.options.interval, agent.options.updateGrace);
  out.note = "Update handed over by an earlier agent; its arguments give state file " + agent.options.state +
             " and a watch of " + formatDuration(std::chrono::duration_cast<Duration>(out.handOver.watchWindow));
  return out;
}

}  // namespace korvel
