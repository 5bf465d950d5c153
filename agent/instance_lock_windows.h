#pragma once

// How the Windows lock reads a refusal to open its lock file, exposed so
// tests can check the cases no single account can produce under Wine, and
// its seam.

#include <windows.h>

#include <functional>

namespace korvel {

// What CreateFileW's `error` on the lock file means:
// - busy: the file is open without sharing (a sharing or lock violation):
//   another agent holds it, or a scanner or backup tool has it open for a
//   moment; tried again until the patience runs out, then held;
// - blocked: access denied, which an open lock never gives (another agent
//   holds it by sharing, not by its ACL): a folder of that name, a
//   read-only file, or a file this account may not open is in the way;
// - other: the system's error as it is (a folder on the way missing, ...).
enum class LockRefusal { busy, blocked, other };
LockRefusal lockRefusal(DWORD error);

// Test seam: when set, told of each busy refusal (counted from 1) before
// the pause that follows it, so a test can end or keep the other handle at
// exactly that point. An empty function removes it.
using LockRetrySeam = std::function<void(int refusals)>;
void setLockRetrySeam(LockRetrySeam seam);

}  // namespace korvel
