#pragma once

// How the Windows temperature probe runs its query: which PowerShell, with
// which arguments. Exposed so tests can check the decision, since the
// PowerShell that Wine ships is a stub.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel {

struct PowershellCommand {
  std::string program;                 // full path
  std::vector<std::string> arguments;  // not counting the program
};

// Windows PowerShell inside `systemDirectory` (System32):
// "<systemDirectory>\WindowsPowerShell\v1.0\powershell.exe".
std::string powershellIn(std::string_view systemDirectory);

// The command the probe runs: the system's own PowerShell, found from
// GetSystemDirectoryW and never along PATH, where a folder anyone can write
// to would let them plant a powershell.exe that runs with the agent's
// rights (often SYSTEM) every minute.
Result<PowershellCommand> temperatureCommand();

}  // namespace korvel
