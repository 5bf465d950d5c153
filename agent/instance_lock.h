#pragma once

// One agent per state file. Two agents on one state file would enroll and
// rewrite each other's identity and pairing files, so the second one to
// start refuses before touching anything. The lock is held by the process
// for as long as the InstanceLock lives and released by the system when the
// process ends, however it ends: a lock file "<state file>.lock" beside the
// state file (inside the state folder, as private as the state), held
// exclusively: an flock on POSIX, a handle open without sharing on Windows.
// Nothing outside the state folder (no name others could take first)
// decides whether the agent may run.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Takes the lock for `statePath`. When another agent holds it the error is
// instanceLockHeldError; other errors are the system's (a lock file that
// cannot be created, ...).
Result<std::unique_ptr<InstanceLock>> acquireInstanceLock(const std::string& statePath);

// The refusal: "another Korvel agent is running with state file
// <statePath>", of kind ErrorKind::held.
Error instanceLockHeldError(std::string_view statePath);

}  // namespace korvel
