#pragma once

// How the Windows lock reads a refusal to open its lock file, exposed so
// tests can check the cases no single account can produce under Wine.

#include <windows.h>

namespace korvel {

// True when CreateFileW's `error` on the lock file means another agent
// holds it: the file is open without sharing (a sharing or lock
// violation), or it belongs to an agent of another account whose ACL keeps
// this one out (access denied). Such an agent is running, or was: either
// way this one must not take the state file as free.
bool lockRefusalMeansHeld(DWORD error);

}  // namespace korvel
