#include "update/update_helper.h"

#include <algorithm>

#include "base/event_log.h"
#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "update/download.h"
#include "update/launch.h"
#include "update/update_arguments.h"
#include "update/update_result.h"

namespace korvel {

namespace {

constexpr std::string_view freshSuffix = ".new";

// The helper's run, one step after the other; every failure after the wait
// ends in rollBack.
class Helper {
 public:
  Helper(const UpdateHandOver& handOver, const UpdateHelperSettings& settings)
      : h_(handOver),
        s_(settings),
        system_(settings.system ? settings.system : std::make_shared<RealHelperSystem>()),
        files_(settings.files ? settings.files : std::make_shared<RealSwapFiles>()),
        backup_(handOver.target + std::string(previousExecutableSuffix)),
        staged_(handOver.target + std::string(stagedUpdateSuffix)),
        fresh_(handOver.target + std::string(freshSuffix)) {
    statePath_ = handOverStatePath(h_);
    service_ = system_->serviceName().value_or("");
  }

  Status run() {
    logLine("Update helper waiting for agent process " + std::to_string(h_.waitPID) + " to end");
    if (auto waited = system_->waitForExit(h_.waitPID, s_.waitLimit); !waited) {
      // The executable is left alone while the old agent may still use it.
      // It has ended its run, so it should be gone soon: once it is (or
      // after a last, longer wait) it is started again, unchanged, and
      // reports why the update did not happen.
      Error error = Error::wrap("wait for running agent " + std::to_string(h_.waitPID) + ": ", waited.error());
      logLine("Update failed: " + error.message());
      keepResult(error.message());
      reportEvent(EventType::warning, EventId::updateRolledBack, "Korvel Agent update failed: " + error.message());
      (void)system_->waitForExit(h_.waitPID, s_.waitLimit * 20);
      startPrevious();
      return fail(error);
    }

    if (auto installed = install(); !installed)
      return rollBack(false, "install update: " + installed.error().message());

    if (!h_.watch) {
      auto started = startAgent(false);
      if (!started) return rollBack(true, "restart updated agent: " + started.error().message());
      logLine("Updated agent started; it is not watched");
      reportEvent(EventType::information, EventId::updateInstalled,
                  "Korvel Agent update installed; the new version is not watched");
      return {};
    }

    const std::string health = updateHealthPath(statePath_);
    (void)files_->remove(health);
    auto started = startAgent(true);
    if (!started) return rollBack(true, "restart updated agent: " + started.error().message());
    logLine(service_.empty() ? "Updated agent started; waiting for its first heartbeat"
                             : "Updated agent started as service " + service_ + "; waiting for its first heartbeat");

    const Clock::time_point deadline = addSaturating(Clock::now(), h_.watchWindow);
    for (;;) {
      if (pathExists(health)) {
        (void)files_->remove(health);
        logLine("Updated agent reported healthy");
        reportEvent(EventType::information, EventId::updateInstalled,
                    "Korvel Agent update installed: the new version reported healthy");
        return {};
      }
      auto ended = (*started)->exitStatus();
      if (!ended) {
        (*started)->stop();
        return rollBack(true, "watch new version: " + ended.error().message());
      }
      if (const std::optional<int>& status = *ended; status) {
        // A service that reports a clean stop was stopped on purpose (an
        // operator, a shutdown) before it proved itself: the old version is
        // put back, but the service is not started against that wish.
        if (!service_.empty() && *status == 0) {
          return rollBack(true, "the service was stopped before the new version sent a heartbeat", false);
        }
        return rollBack(true, "new version exited with status " + std::to_string(*status));
      }
      if (Clock::now() >= deadline) {
        (*started)->stop();
        return rollBack(true, "new version sent no heartbeat within " +
                                  formatDuration(std::chrono::duration_cast<Duration>(h_.watchWindow)));
      }
      system_->sleep(s_.pollPause);
    }
  }

 private:
  // The target holds a complete executable throughout: the verified copy and
  // the backup are complete and on disk before the one rename that swaps.
  Status install() {
    logLine("Installing " + staged_ + " over " + h_.target);
    auto verified = copyToFreshFile(*files_, staged_, fresh_, h_.sha256);
    if (!verified) {
      (void)files_->remove(fresh_);
      return fail(verified.error());
    }
    // Judged again here, on the copy that goes in place while nobody else
    // may write it, against this known-good program's own publisher.
    if (auto same = checkPublisher(fresh_); !same) {
      (void)(*verified)->close();
      (void)files_->remove(fresh_);
      return same;
    }
    auto backup = copyToFreshFile(*files_, h_.target, backup_);
    if (backup) {
      if (auto closed = (*backup)->close(); !closed) backup = fail(closed.error());
    }
    if (!backup) {
      (void)files_->remove(fresh_);
      return fail(backup.error());
    }
    // The verified file stays open, unwritable to others on Windows, until
    // it is in place.
    auto swapped = files_->rename(fresh_, h_.target);
    (void)(*verified)->close();
    if (!swapped) {
      (void)files_->remove(fresh_);
      return swapped;
    }
    return {};
  }

  Status checkPublisher(const std::string& candidate) {
    auto self = system_->helperPath();
    if (!self) return fail(self.error());
    auto reader = s_.signatures ? s_.signatures : platformSignatureReader();
    return requireAgentPublisher(*self, candidate, *reader);
  }

  // Starts the agent from the target, as the service when it is one.
  Result<std::unique_ptr<WatchedProcess>> startAgent(bool watched) {
    if (!service_.empty()) {
      std::vector<std::string> arguments;
      if (watched) arguments = {std::string(updateHealthOption), updateHealthPath(statePath_)};
      return system_->startService(service_, arguments);
    }
    return system_->startProcess(agentSpec(watched));
  }

  ProcessSpec agentSpec(bool watched) {
    ProcessSpec agent;
    agent.program = h_.target;
    agent.arguments.push_back(h_.target);
    for (std::string& argument : decodeUpdateArguments(system_->updateArguments())) {
      agent.arguments.push_back(std::move(argument));
    }
    agent.workingDirectory = dirName(h_.target);
    std::vector<std::string> env = system_->environment();
    env = withEnvironmentEntry(std::move(env), updateHealthVariable, watched ? updateHealthPath(statePath_) : "");
    if (!watched) {
      std::erase_if(env, [](const std::string& entry) {
        return sameEnvironmentName(std::string_view(entry).substr(0, entry.find('=')), updateHealthVariable);
      });
    }
    agent.environment = std::move(env);
    // The watched agent's lines go where the helper's go.
    if (watched) agent.outputPath = joinPath(dirName(h_.target), std::string(updateLogName));
    return agent;
  }

  // Puts the old executable back (when it was swapped), leaves the result
  // for the old agent to report, and starts it again. When the executable
  // no longer holds the build this helper put there, someone else (the
  // package being upgraded or repaired, an operator) replaced it: the helper
  // then stands down, touching neither executable nor the service.
  Status rollBack(bool swapped, const std::string& why, bool restart = true) {
    if (swapped && replacedByAnother()) {
      const std::string error = "update abandoned: " + h_.target + " was replaced while the new version was watched (" +
                                why + "); it is left as it is";
      logLine(error);
      keepResult(error);
      reportEvent(EventType::warning, EventId::updateRolledBack, "Korvel Agent " + error);
      return fail(error);
    }
    const std::string error = "update rolled back: " + why;
    logLine("Update failed; rolling back: " + why);
    if (swapped) {
      if (auto restored = files_->rename(backup_, h_.target); !restored) {
        logLine("Could not put the previous executable back: " + restored.error().message());
      }
    }
    keepResult(error);
    reportEvent(EventType::warning, EventId::updateRolledBack, "Korvel Agent " + error);
    if (restart) startPrevious();
    return fail(error);
  }

  // True when the target can be read and is not the verified build. A hand
  // over without a digest (from an earlier build) cannot tell.
  bool replacedByAnother() {
    if (h_.sha256.empty()) return false;
    auto holds = holdsDigest(*files_, h_.target, h_.sha256);
    return holds && !*holds;
  }

  // The failure, for the old agent to report until a heartbeat carries it.
  void keepResult(const std::string& error) {
    if (h_.commandID.empty()) {
      // An agent of an earlier build handed over: it never reads the file,
      // and a later build would report it for a command it never had.
      logLine("No update result is kept: the agent that handed over does not read it");
      return;
    }
    if (auto kept = keepFailedUpdateResult(statePath_, h_.commandID, error); !kept) {
      logLine("Could not keep the update result: " + kept.error().message());
    }
  }

  void startPrevious() {
    auto started = startAgent(false);
    if (!started) {
      logLine("Could not restart the previous agent: " + started.error().message());
    } else {
      logLine("Previous agent restarted");
    }
  }

  const UpdateHandOver& h_;
  const UpdateHelperSettings& s_;
  std::shared_ptr<HelperSystem> system_;
  std::shared_ptr<SwapFiles> files_;
  std::string backup_, staged_, fresh_, statePath_, service_;
};

}  // namespace

std::string updateHealthPath(const std::string& statePath) { return statePath + ".update-health"; }

Clock::duration updateWatchWindow(Duration interval, Duration grace) {
  const Duration::rep a = std::max<Duration::rep>(interval.count(), 0);
  const Duration::rep b = std::max<Duration::rep>(grace.count(), 0);
  Duration::rep sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::chrono::duration_cast<Clock::duration>(Duration::max());
  return std::chrono::duration_cast<Clock::duration>(Duration(sum));
}

std::string handOverStatePath(const UpdateHandOver& handOver) {
  if (isAbsolutePath(handOver.statePath)) return handOver.statePath;
  return joinPath(dirName(handOver.target), handOver.statePath);
}

std::string updateLogPath(const UpdateHandOver& handOver) { return joinPath(dirName(handOver.target), updateLogName); }

Status applyStagedUpdate(const UpdateHandOver& handOver, const UpdateHelperSettings& settings) {
  if (handOver.target.empty() || handOver.waitPID <= 0) return fail("invalid update helper arguments");
  Helper helper(handOver, settings);
  return helper.run();
}

}  // namespace korvel
