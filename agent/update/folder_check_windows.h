#pragma once

// The Windows side of judging the executable's folder: whether a DACL lets
// local users change what it guards. Used only by *_windows.cpp files.

#include <windows.h>

namespace korvel {

// True when `dacl` lets Users, Authenticated Users, Interactive or Everyone
// write, append, delete or re-permission the object itself (an allow entry
// with one of those rights that is not inherit-only); a null DACL grants
// everyone everything.
bool grantsWriteToOthers(const ACL* dacl);

}  // namespace korvel
