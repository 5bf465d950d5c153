#pragma once

// One agent per state file. Two agents on one state file would enroll and
// rewrite each other's identity and pairing files, so the second one to
// start refuses before touching anything. The lock is held by the process
// for as long as the InstanceLock lives and released by the system when the
// process ends, however it ends: on Windows a named mutex in the Global
// namespace (so a console agent and the service see each other), named
// after the state file's full path; on POSIX an exclusive flock on
// "<state file>.lock" beside the state file.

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
// "another Korvel agent is running with state file <statePath>"; other
// errors are the system's (a lock file that cannot be created, ...).
Result<std::unique_ptr<InstanceLock>> acquireInstanceLock(const std::string& statePath);

// The refusal's message.
std::string instanceLockHeldMessage(std::string_view statePath);

// The Windows mutex name for a state file's full path: "Global\KorvelAgent-"
// and 16 hex digits of a 64-bit FNV-1a hash of the path's UTF-8 text with
// ASCII letters in lower case (Windows paths ignore case; a mutex name may
// not hold '\').
std::string instanceMutexName(std::string_view fullPath);

}  // namespace korvel
