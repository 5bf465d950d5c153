// The program entry: reads the environment and the command line, chooses
// between the agent and the update helper, checks the agent's settings,
// makes sure no other agent uses the same state file, binds interrupt and
// termination to the run and turns its outcome into the exit status (0
// clean, 1 after a fatal log line, 2 for a bad command line).
//
// Started by the Windows Service Control Manager, the same program runs as
// the KorvelAgent service: the settings come from the service's command
// line and start arguments, the state file defaults to ProgramData, log
// lines go to agent.log beside the state file, a stop request ends the run
// as Ctrl+C does, and a fatal end becomes the service's exit code.

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/duration.h"
#include "base/event_log.h"
#include "base/files.h"
#include "base/log.h"
#include "base/log_file.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/private_folder.h"
#include "base/text.h"
#include "controlplane/client.h"
#include "controlplane/identity.h"
#include "helper_hand_over.h"
#include "instance_lock.h"
#include "options.h"
#include "run.h"
#include "service.h"
#include "signals.h"
#include "telemetry/system.h"
#include "update/folder_check.h"
#include "update/launch.h"
#include "update/service_start.h"
#include "update/update_arguments.h"
#include "update/update_helper.h"

using namespace korvel;

namespace {

std::string defaultAPI() {
  std::string api(trimSpace(getEnv("KORVEL_API_URL").value_or("")));
  if (api.empty()) api = std::string(trimSpace(KORVEL_DEFAULT_API_URL));
  return api;
}

// Fills in the host name and checks what the run needs; the message of a
// fatal end, or nothing.
std::optional<std::string> completeSettings(Options& options) {
  if (isBlank(options.name)) options.name = hostName().value_or("");
  if (isBlank(options.api)) return "Korvel API URL is required; use -api or KORVEL_API_URL";
  if (auto usable = checkApiURL(options.api); !usable) return usable.error().message();
  if (options.interval < std::chrono::seconds(5)) return "interval must be at least 5s";
  return std::nullopt;
}

// The one-agent-per-state-file lock. Fails when another agent holds it or
// something is in the way of the lock file (both end the start); a lock
// that cannot be taken for another reason (a state folder that cannot be
// created) lets the run go on, which then reports the state path's problem
// in its own words.
Status lockState(const std::string& statePath, std::unique_ptr<InstanceLock>& lock, const std::stop_token& stop = {}) {
  auto taken = acquireInstanceLock(statePath, stop);
  if (taken) {
    lock = std::move(*taken);
    return {};
  }
  const Error& error = taken.error();
  if (error.is(ErrorKind::held) || error.is(ErrorKind::blocked) || error.is(ErrorKind::cancelled)) return fail(error);
  return {};
}

void warnAboutStateFolder(const std::string& statePath) {
  if (auto warning = folderAccessWarning(dirName(statePath))) logLine(*warning);
}

int consoleMain(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string("korvel-agent") : args[0];
  Options defaults;
  defaults.api = defaultAPI();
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
    const HelperHandOver helper =
        helperHandOver(parsed, program, defaults, getEnv(std::string(updateArgumentsVariable)));
    const UpdateHandOver& handOver = helper.handOver;
    if (handOver.waitPID <= 0) logFatal("invalid update helper arguments");
    // Nobody sees the helper's standard error when an agent started it: its
    // lines, and those of the agent it watches, go to a log beside the
    // executable, also for a service (whose agent.log has one writer, the
    // service). Its last line also goes to the standard error it was given,
    // for an operator who ran it from a console.
    std::optional<int> console = keepStandardError();
    if (auto redirected = appendStandardErrorTo(updateLogPath(handOver), updateLogCap); !redirected) {
      console.reset();  // standard error is still the console's
      logLine("Could not open the update log: " + redirected.error().message());
    }
    if (!helper.note.empty()) logLine(helper.note);
    for (const std::string& warning : executableAccessWarnings(handOver.target)) logLine(warning);
    auto applied = applyStagedUpdate(handOver);
    if (!applied) {
      if (console) {
        setLogSink([kept = *console](std::string_view line) {
          std::fwrite(line.data(), 1, line.size(), stderr);
          std::fflush(stderr);
          writeToKeptStandardError(kept, line);
        });
      }
      logFatal(applied.error().message());
    }
    return 0;
  }

  if (auto invalid = completeSettings(options)) logFatal(*invalid);
  std::unique_ptr<InstanceLock> lock;
  if (auto locked = lockState(options.state, lock); !locked) logFatal(locked.error().message());
  warnAboutStateFolder(options.state);

  RunContext ctx;
  SignalBinding binding(ctx);
  RunEnvironment environment;
  environment.updateGrace = options.updateGrace;
  environment.healthPath = getEnv(std::string(updateHealthVariable)).value_or("");
  if (!environment.healthPath.empty()) {
    // Started by the update helper with its output in the helper's log: the
    // log beside the executable is no place for this agent's lines (its
    // pairing code among them) once the watch is over. Nobody reads this
    // agent's standard error any more; its lines go on in agent.log beside
    // the state file, where the service keeps its own.
    environment.watchOver = [statePath = options.state] {
      if (auto moved = sendStandardOutputToNull(); !moved) logLine(moved.error().message());
      setLogSink([file = std::make_shared<LogFile>(logFilePath(statePath))](std::string_view line) {
        (void)file->write(line);
      });
    };
  }
  if (auto ran = run(ctx, options.api, options.name, options.state, options.interval, environment); !ran) {
    logFatal(ran.error().message());
  }
  // The last line of a clean end: a log that stops without it was cut short.
  logLine("Agent stopped");
  binding.release();
  return 0;
}

// The service's work (see service.h): returns 0 after a stop, 1 after a
// fatal end, 2 for bad arguments.
int serviceMain(ServiceControl& control, const std::vector<std::string>& processArgs,
                const std::vector<std::string>& startArgs) {
  const std::string program = processArgs.empty() ? std::string("korvel-agent") : processArgs[0];
  Options defaults;
  defaults.api = defaultAPI();
  defaults.state = serviceStatePath(programDataFolder());
  const std::vector<std::string> args = serviceArguments(processArgs, startArgs);
  ParsedCommandLine parsed = parseCommandLine(program, args, defaults);
  Options& options = parsed.options;

  // Everything from here on, a bad command line included, is logged beside
  // the state file the service would use. Its own folder in ProgramData,
  // where any local user could have been first, is made private and held
  // open before anything is written there; a folder the operator chose is
  // left as it is.
  const std::string statePath = parsed.exitNow ? defaults.state : options.state;
  const bool ownFolder = inServiceStateFolder(statePath, defaults.state);
  LogFile logFile(logFilePath(statePath));
  std::unique_ptr<FolderHold> folderHold;
  auto secure = [&]() -> Status {
    if (ownFolder) {
      auto secured = securePrivateFolder(dirName(statePath));
      if (!secured) {
        // Not into that folder: it may lead anywhere. The event log has it.
        setLogSink({});
        return fail(Error("could not secure the state folder: " + secured.error().message(), ErrorKind::blocked));
      }
      folderHold = std::move(secured->hold);
      setLogSink([&logFile](std::string_view line) { (void)logFile.write(line); });
      for (const std::string& line : secured->lines) logLine(line);
      return {};
    }
    setLogSink([&logFile](std::string_view line) { (void)logFile.write(line); });
    return {};
  };
  auto end = [](std::string_view reason, int status) {
    logLine(reason);
    reportEvent(EventType::error, EventId::fatalEnd, "Korvel Agent service stopped: " + std::string(reason));
    setLogSink({});
    return status;
  };
  Status ready = secure();

  if (parsed.exitNow) {
    std::string_view output = parsed.output;
    std::string_view first = output.substr(0, output.find('\n'));
    if (parsed.exitStatus == 0) return end("the service takes no -h; it does not run", 2);
    return end("invalid service arguments: " + std::string(first), parsed.exitStatus);
  }
  if (!options.applyUpdate.empty()) return end("invalid service arguments: -apply-update", 2);
  if (auto invalid = completeSettings(options)) return end(*invalid, 1);
  std::unique_ptr<InstanceLock> lock;
  if (ready) ready = lockState(options.state, lock, control.context().token());
  if (!ready && startIsRetried(ready.error())) {
    // What another local user did must not keep the service down: it runs,
    // takes a stop, and tries again (see startIsRetried).
    control.reportRunning();
    ready = retryBlockedStart(
        control.context(), std::move(ready),
        [&]() -> Status {
          if (auto secured = secure(); !secured) return secured;
          return lockState(options.state, lock, control.context().token());
        },
        [](const Error& error, Clock::duration pause) {
          const std::string line =
              "The service cannot start yet: " + error.message() + "; trying again in " + formatDuration(pause);
          logLine(line);
          reportEvent(EventType::warning, EventId::startBlocked, "Korvel Agent " + line);
        });
  }
  if (!ready) {
    if (ready.error().is(ErrorKind::cancelled)) {
      logLine("Korvel Agent service stopped");
      reportEvent(EventType::information, EventId::serviceStopped, "Korvel Agent service stopped");
      setLogSink({});
      return 0;
    }
    return end(ready.error().message(), 1);
  }
  warnAboutStateFolder(options.state);

  // The update helper inherits this and restarts the service, not a console agent.
  (void)setEnv(std::string(updateServiceVariable), std::string(serviceName));
  control.reportRunning();
  logLine("Korvel Agent service started");
  reportEvent(EventType::information, EventId::serviceStarted,
              "Korvel Agent service started with state file " + options.state);
  if (auto completed = completeServiceConfiguration(); !completed) {
    logLine("Could not complete the service configuration: " + completed.error().message());
  }

  RunEnvironment environment;
  environment.updateGrace = options.updateGrace;
  // Started by the update helper, which watches for the mark beside this
  // service's own state file; the service writes nowhere else.
  if (!options.updateHealth.empty()) environment.healthPath = updateHealthPath(options.state);
  if (auto ran = run(control.context(), options.api, options.name, options.state, options.interval, environment);
      !ran) {
    return end(ran.error().message(), 1);
  }
  logLine("Korvel Agent service stopped");
  reportEvent(EventType::information, EventId::serviceStopped, "Korvel Agent service stopped");
  setLogSink({});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  prepareStandardStreams();
  // UTF-8 arguments also on Windows, where argv is in the ANSI code page.
  auto read = processArguments();
  const std::vector<std::string> args = read ? *read : std::vector<std::string>(argv, argv + argc);

  auto asService = runAsService([&args](ServiceControl& control, const std::vector<std::string>& startArgs) {
    return serviceMain(control, args, startArgs);
  });
  if (asService) return *asService;
  return consoleMain(args);
}
