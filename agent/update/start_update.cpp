#include "update/start_update.h"

#include "base/platform.h"
#include "update/download.h"
#include "update/launch.h"
#include "update/official_download.h"
#include "update/publisher.h"
#include "update/swap_files.h"
#include "update/update_arguments.h"

namespace korvel {

namespace {

constexpr std::string_view helperSuffix = ".helper";

}  // namespace

Status startUpdateHelper(const std::string& executable, long long pid, const AgentUpdateCommand& command,
                         const AgentSettings& agent, const std::vector<std::string>& arguments,
                         std::vector<std::string> baseEnvironment) {
  // The helper is this known-good program, never the new build: a build that
  // cannot even start must not be the one that installs and watches itself.
  const std::string helperPath = executable + std::string(helperSuffix);
  RealSwapFiles files;
  auto copied = copyToFreshFile(files, executable, helperPath);
  if (!copied) return wrapped("start update helper: ", copied.error());
  if (auto closed = (*copied)->close(); !closed) return wrapped("start update helper: ", closed.error());

  ProcessSpec helper;
  helper.program = helperPath;
  helper.arguments = {helperPath,
                      "-apply-update",
                      executable,
                      "-wait-pid",
                      std::to_string(pid),
                      "-update-id",
                      command.id,
                      "-update-sha256",
                      command.sha256,
                      "-state",
                      agent.statePath,
                      "-interval",
                      formatDuration(agent.interval),
                      "-update-grace",
                      formatDuration(agent.updateGrace)};
  helper.environment =
      withEnvironmentEntry(std::move(baseEnvironment), updateArgumentsVariable, encodeUpdateArguments(arguments));
  if (auto started = startDetachedProcess(helper); !started) {
    return wrapped("start update helper: ", started.error());
  }
  return {};
}

Status startAgentUpdate(const RunContext& ctx, const AgentUpdateCommand& command, const AgentSettings& agent) {
  auto staged = downloadUpdate(ctx, command);
  if (!staged) return fail(staged.error());
  auto executable = executablePath();
  if (!executable) return fail(executable.error());
  if (auto admitted = admitStagedUpdate(*executable, *staged, *platformSignatureReader()); !admitted) {
    return fail(admitted.error());
  }
  auto arguments = processArguments();
  if (!arguments) return fail(arguments.error());
  if (!arguments->empty()) arguments->erase(arguments->begin());
  return startUpdateHelper(*executable, processId(), command, agent, *arguments, environment());
}

}  // namespace korvel
