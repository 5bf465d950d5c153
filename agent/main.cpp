// The program entry: reads the environment and the command line, chooses
// between the agent and the update helper, checks the agent's settings,
// binds interrupt and termination to the run and turns its outcome into the
// exit status (0 clean, 1 after a fatal log line, 2 for a bad command line).

#include <chrono>
#include <cstdio>
#include <span>

#include "base/log.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/text.h"
#include "controlplane/identity.h"
#include "options.h"
#include "run.h"
#include "signals.h"
#include "telemetry/system.h"
#include "update/launch.h"
#include "update/update.h"

using namespace korvel;

int main(int argc, char** argv) {
  prepareStandardStreams();
  // UTF-8 arguments also on Windows, where argv is in the ANSI code page.
  auto read = processArguments();
  const std::vector<std::string> args = read ? *read : std::vector<std::string>(argv, argv + argc);
  const std::string program = args.empty() ? std::string("korvel-agent") : args[0];

  std::string apiDefault(trimSpace(getEnv("KORVEL_API_URL").value_or("")));
  if (apiDefault.empty()) apiDefault = std::string(trimSpace(KORVEL_DEFAULT_API_URL));

  Options defaults;
  defaults.api = apiDefault;
  defaults.state = defaultStatePath();
  std::span<const std::string> rest(args);
  if (!rest.empty()) rest = rest.subspan(1);
  ParsedCommandLine parsed = parseCommandLine(program, rest, defaults);
  if (parsed.exitNow) {
    std::fwrite(parsed.output.data(), 1, parsed.output.size(), stderr);
    return parsed.exitStatus;
  }
  Options& options = parsed.options;

  if (!options.applyUpdate.empty()) {
    UpdateHandOver handOver{options.applyUpdate,  options.waitPID, options.updateID,
                            options.updateSHA256, options.state,   options.interval + options.updateGrace};
    if (handOver.waitPID <= 0) logFatal("invalid update helper arguments");
    // Nobody sees the helper's standard error: its lines, and those of the
    // agent it watches, go to a log beside the executable.
    const std::string log = joinPath(dirName(handOver.target), std::string(updateLogName));
    if (auto redirected = appendStandardErrorTo(log, updateLogCap); !redirected) {
      logLine("Could not open the update log: " + redirected.error().message());
    }
    if (auto applied = applyStagedUpdate(handOver); !applied) logFatal(applied.error().message());
    return 0;
  }

  if (isBlank(options.name)) options.name = hostName().value_or("");
  if (isBlank(options.api)) logFatal("Korvel API URL is required; use -api or KORVEL_API_URL");
  if (options.interval < std::chrono::seconds(5)) logFatal("interval must be at least 5s");

  RunContext ctx;
  SignalBinding binding(ctx);
  RunEnvironment environment;
  environment.updateGrace = options.updateGrace;
  environment.healthPath = getEnv(std::string(updateHealthVariable)).value_or("");
  if (auto ran = run(ctx, options.api, options.name, options.state, options.interval, environment); !ran) {
    logFatal(ran.error().message());
  }
  binding.release();
  return 0;
}
