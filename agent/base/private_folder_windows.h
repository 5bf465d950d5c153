#pragma once

// The decisions behind securePrivateFolder (private_folder.h), exposed so
// tests can check them where Wine cannot produce the case (another owner,
// a junction made by another account).

#include <windows.h>

namespace korvel {

// True when `owner` may own the agent's private folder and files: SYSTEM,
// the Administrators group, or `self` (the agent's own account).
bool trustedOwner(PSID owner, PSID self);

// What securePrivateFolder does with an object it found: keep it (and set
// the private DACL on it), or put it out of the way (move a folder aside,
// remove a file).
enum class FoundObject { keep, replace };

// The folder itself, from its attributes and whether its owner is trusted.
FoundObject folderVerdict(DWORD attributes, bool ownerTrusted);

// A file inside it, from its attributes, its number of names (hard links)
// and whether its owner is trusted.
FoundObject fileVerdict(DWORD attributes, DWORD links, bool ownerTrusted);

}  // namespace korvel
