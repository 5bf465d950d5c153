#pragma once

// A start of the agent that finds an update in progress
// (update/update_progress.h): whatever ended the helper (a crash, an
// endpoint-protection kill, a reboot), the start that comes after it (the
// service's recovery, the next boot, an operator) finishes the update or
// undoes it. Which one depends on whether the helper still runs and on
// whether the executable that starts is the new build: the one rename that
// swaps may have been the helper's last act.

#include <cstdint>
#include <functional>
#include <string>

#include "update/update_progress.h"

namespace korvel {

struct ResumedUpdate {
  StartAction action = StartAction::none;
  UpdateProgress progress;       // as found; meaningful unless the action is none
  bool runningNewBuild = false;  // the starting executable is the update's new build
  std::string line;              // what the start logs; empty: nothing to say
};

// Decides what this start of `executable` does about its update's progress
// and does the file side of it. `statePath` is the starting agent's state
// file; `ownerAlive` tells whether the process recorded as the update's
// owner still runs (empty: its start mark must match, processStartMark).
//   none: a record that says done is removed;
//   helperAtWork: nothing; the helper goes on;
//   abandon: the failure is kept for the agent to report (when the record
//     has a command id), and the record removed;
//   finishWatch: the record says this start has taken the watch over
//     (watching, resumed, a fresh deadline);
//   undo: nothing; the caller hands over to startUndoHelper.
ResumedUpdate resumeUpdate(const std::string& executable, const std::string& statePath,
                           const std::function<bool(int64_t pid, int64_t start)>& ownerAlive = {});

// The start that took the watch over reported healthy: the update is done.
Status finishResumedWatch(const std::string& executable);

// The new build, started while its helper watched, reported healthy: when
// the helper has died meanwhile (nobody else will), the update is done.
// Nothing changes while the helper runs, or when there is no record.
Status finishOrphanedWatch(const std::string& executable,
                           const std::function<bool(int64_t pid, int64_t start)>& ownerAlive = {});

// The start that took the watch over was stopped (by a shutdown or an
// operator) before its first heartbeat, which counts against no build: the
// next start takes the watch over again.
Status releaseResumedWatch(const std::string& executable);

}  // namespace korvel
