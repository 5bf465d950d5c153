#pragma once

// The service's state folder made trustworthy before anything is written
// there. On Windows every local user may create folders under %ProgramData%:
// one who makes ProgramData\Korvel (or a file in it) before the service
// first runs would own it, read the token and pairing code written there
// later, or make it a junction that sends SYSTEM's writes elsewhere.
// securePrivateFolder, called at each service start for its own state
// folder, guarantees that afterwards
// - the folder is a real folder (not a junction or other reparse point)
//   owned by SYSTEM, Administrators or the agent's own account; one that is
//   not is moved aside ("<folder>.untrusted-<UTC time>") and a new one made;
// - the folder and every file in it carry the protected private DACL
//   (SYSTEM, Administrators and the agent's account only), whatever they
//   had before; a file that is a reparse point, has a second name (a hard
//   link) or another owner is removed instead, since its ACL would be
//   another file's, or its owner could open it up again.
// Elsewhere (POSIX) the agent's own folder and file modes do this, and
// nothing happens.

#include <string>
#include <vector>

#include "base/error.h"

namespace korvel {

// Secures `folder` as above and returns one log line for each thing it
// moved aside or removed (none when all was as it should be). Fails when a
// folder that is not trustworthy cannot be moved aside, or a trustworthy
// one cannot be given its DACL.
Result<std::vector<std::string>> securePrivateFolder(const std::string& folder);

}  // namespace korvel
