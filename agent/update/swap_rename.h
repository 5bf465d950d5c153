#pragma once

// The renames of the executable swap. On Windows a program that has just
// opened the file without delete sharing (an antivirus scan of the new
// executable, an indexer, a backup) makes the rename fail for a moment with
// a sharing violation or access denied; the swap must not be rolled back
// for that, so such a refusal is tried again for a while. Elsewhere a rename
// either works or fails for good.

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace korvel {

// One attempt: its outcome, and whether a failure is a passing refusal
// worth another try.
struct RenameAttempt {
  Status status;
  bool passing = false;
};

// Makes attempts until one succeeds or fails for good, or `tries` attempts
// were refused in passing (the last refusal is returned); `pause` runs
// between attempts.
Status renameWithRetries(const std::function<RenameAttempt()>& attempt, int tries, const std::function<void()>& pause);

// How long the swap keeps trying a rename refused in passing.
inline constexpr int swapRenameTries = 100;
inline constexpr std::chrono::milliseconds swapRenamePause{100};

// Renames `from` over `to`, replacing it. POSIX: the folder is flushed
// after the rename, so the swap survives a power cut. Windows: refusals in
// passing are tried again for about ten seconds; the rename is journaled by
// NTFS but Windows promises no flush of it (MOVEFILE_WRITE_THROUGH applies
// only to a move done as copy and delete), so nothing more is claimed.
Status swapRename(const std::string& from, const std::string& to);

// Renames the open `file` over `to` in its folder through `file` itself
// (File::renameTo), so that the file checked through it is the one put in
// place; refusals in passing are tried again as swapRename does.
Status swapRenameOpen(File& file, const std::string& to);

}  // namespace korvel
