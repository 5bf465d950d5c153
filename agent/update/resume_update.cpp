#include "update/resume_update.h"

#include <chrono>

#include "base/files.h"
#include "update/launch.h"
#include "update/swap_files.h"
#include "update/update_result.h"

namespace korvel {

namespace {

// Whether `executable` is the build the update installs: its digest is the
// recorded one; without one (a hand-over by an earlier build), it differs
// from the previous build kept beside it.
bool isNewBuild(const std::string& executable, const UpdateProgress& progress) {
  if (progress.sha256.empty()) {
    auto bytes = readFile(executable);
    if (!bytes) return false;
    // The previous build beside the executable, never a path the record
    // names: a start reads nothing a record's writer chose.
    auto previous = readFile(executable + std::string(previousExecutableSuffix));
    return previous && *previous != *bytes;
  }
  RealSwapFiles files;
  auto holds = holdsDigest(files, executable, progress.sha256);
  return holds && *holds;
}

bool recordedOwnerAlive(int64_t pid, int64_t start) {
  // Without a recorded mark the owner cannot be told from a later process
  // with its id (one any local user could start): it counts as gone. Every
  // owner records its own mark, which it can always read.
  if (pid <= 0 || start == 0) return false;
  auto mark = processStartMark(pid);
  return mark && *mark == start;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

ResumedUpdate resumeUpdate(const std::string& executable, const std::string& statePath,
                           const std::function<bool(int64_t pid, int64_t start)>& ownerAlive) {
  ResumedUpdate out;
  auto found = readUpdateProgress(executable);
  if (!found) return out;
  out.progress = *found;
  const UpdateProgress& progress = out.progress;
  const bool alive = ownerAlive ? ownerAlive(progress.ownerPID, progress.ownerStart)
                                : recordedOwnerAlive(progress.ownerPID, progress.ownerStart);
  out.runningNewBuild = isNewBuild(executable, progress);
  out.action = startActionFor(progress, alive, out.runningNewBuild);
  const std::string step(updateStepName(progress.step));

  switch (out.action) {
    case StartAction::none: (void)removeUpdateProgress(executable); break;
    case StartAction::helperAtWork:
      out.line = "An update is in progress (" + step + ") under process " + std::to_string(progress.ownerPID);
      break;
    case StartAction::abandon: {
      const std::string error = "update rolled back: the update helper ended before the new version was in place";
      out.line = "Update interrupted at step " + step + "; the previous version stays";
      if (!progress.commandID.empty()) {
        if (auto kept = keepFailedUpdateResult(statePath, progress.commandID, error); !kept) {
          out.line += "; could not keep the update result: " + kept.error().message();
        }
      }
      if (auto removed = removeUpdateProgress(executable); !removed) {
        out.line += "; could not remove the update's progress: " + removed.error().message();
      }
      break;
    }
    case StartAction::finishWatch: {
      UpdateProgress taken = progress;
      taken.step = UpdateStep::watching;
      taken.resumed = true;
      taken.deadline = unixNow() + std::max<int64_t>(taken.watchSeconds, 0);
      out.line =
          "Update interrupted at step " + step + "; this start of the new version finishes it at its first heartbeat";
      if (auto written = writeUpdateProgress(executable, taken); !written) {
        out.line += "; could not record that: " + written.error().message();
      }
      break;
    }
    case StartAction::undo:
      out.line =
          "The new version never reported healthy after its update helper ended; putting the previous "
          "version back";
      break;
  }
  return out;
}

Status finishResumedWatch(const std::string& executable) {
  auto progress = readUpdateProgress(executable);
  if (!progress) return {};
  progress->step = UpdateStep::done;
  (void)writeUpdateProgress(executable, *progress);
  return removeUpdateProgress(executable);
}

Status finishOrphanedWatch(const std::string& executable,
                           const std::function<bool(int64_t pid, int64_t start)>& ownerAlive) {
  auto progress = readUpdateProgress(executable);
  if (!progress) return {};
  const bool alive = ownerAlive ? ownerAlive(progress->ownerPID, progress->ownerStart)
                                : recordedOwnerAlive(progress->ownerPID, progress->ownerStart);
  if (alive) return {};
  return finishResumedWatch(executable);
}

Status releaseResumedWatch(const std::string& executable) {
  auto progress = readUpdateProgress(executable);
  if (!progress || !progress->resumed) return {};
  progress->resumed = false;
  return writeUpdateProgress(executable, *progress);
}

}  // namespace korvel
