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

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace korvel {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// How long a lock file that another process has open is waited for before
// it counts as held: an antivirus scanner or a backup tool opens a new file
// for a moment, and is no agent.
inline constexpr std::chrono::milliseconds lockSettleTime{5000};

// Takes the lock for `statePath`. When another agent holds it (for longer
// than `patience` on Windows) the error is instanceLockHeldError. Something
// else in the way (a folder of the lock file's name, a read-only file, one
// this account may not open) is an error of kind ErrorKind::blocked that
// says what it is, never "held". A stop of `stop` while it waits ends it
// with RunContext::cancelledError. Other errors are the system's (a lock
// file that cannot be created, ...).
Result<std::unique_ptr<InstanceLock>> acquireInstanceLock(const std::string& statePath,
                                                          const std::stop_token& stop = {},
                                                          Clock::duration patience = lockSettleTime);

// The refusal: "another Korvel agent is running with state file
// <statePath>", of kind ErrorKind::held.
Error instanceLockHeldError(std::string_view statePath);

// What is in the way of the lock file: "lock <lockPath>: <what>", of kind
// ErrorKind::blocked.
Error lockBlockedError(std::string_view lockPath, std::string_view what);

}  // namespace korvel
