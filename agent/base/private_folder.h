#pragma once

// The service's state folder made trustworthy before anything is written
// there, and kept so while the agent runs. On Windows every local user may
// create folders under %ProgramData%: one who makes ProgramData\Korvel (or a
// file in it) before the service runs, or in the moment after a folder of
// theirs was moved aside, would own it, read the token and pairing code
// written there later, or make it a junction that sends SYSTEM's writes
// elsewhere. securePrivateFolder, called at each service start for its own
// state folder, guarantees that afterwards
// - the folder is a real folder (not a junction or other reparse point)
//   owned by SYSTEM, Administrators or the agent's own account, checked on
//   the handle that holds it. A folder that is not is moved aside
//   ("<folder>.untrusted-<16 random hex digits>") and a new one made with
//   the private descriptor in the creating call itself. A folder that
//   appears at the name in between is someone else's whoever owns it: it is
//   moved aside too, a bounded number of times;
// - the folder stays open for as long as the returned hold lives, shared
//   for reading and writing but not for deleting, so nobody renames or
//   removes it: every file the agent creates or replaces under the
//   folder's path lands in the folder that was checked;
// - the folder and every file in it carry the protected private DACL
//   (SYSTEM, Administrators and the agent's account only), whatever they
//   had before. A file (or folder) in it that is a reparse point, has a
//   second name (a hard link) or another owner is moved aside, never
//   deleted (an identity written by an earlier service account is the
//   server's), into a fresh aside folder beside the state folder. A file
//   another process holds open without sharing (a running agent's lock) is
//   left alone.
// Failures that another local user can cause (a folder held open so it
// cannot be moved, one made again at every try) are of kind
// ErrorKind::blocked, and name what is in the way.
// Elsewhere (POSIX) the agent's own folder and file modes do this, and
// nothing happens.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvel {

// The open folder; closed when destroyed. Nothing to do with it but keep it.
class FolderHold {
 public:
  virtual ~FolderHold() = default;
};

struct SecuredFolder {
  std::unique_ptr<FolderHold> hold;  // nullptr where nothing needs holding (POSIX)
  // One log line for each thing moved aside or made (none when all was as
  // it should be).
  std::vector<std::string> lines;
};

// Secures `folder` as above.
Result<SecuredFolder> securePrivateFolder(const std::string& folder);

}  // namespace korvel
