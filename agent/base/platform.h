#pragma once

// Small services whose implementation differs between Windows and POSIX:
// local time, the environment (as UTF-8 text), the process id and the
// running executable's path.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel {

// Broken-down local time of `t`.
std::tm localTime(std::time_t t);

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> getEnv(const std::string& name);

// Sets an environment variable of this process (inherited by the processes
// it starts afterwards).
Status setEnv(const std::string& name, const std::string& value);

// The whole environment as NAME=value entries, in the platform's order.
std::vector<std::string> environment();

// This process's id.
long long processId();

// The full path of the running executable.
Result<std::string> executablePath();

// Makes standard error write bytes unchanged (no CR added before LF on
// Windows), so log lines end with a line feed only; on Windows also turns
// the console's QuickEdit off when standard input is a console.
void prepareStandardStreams();

// Gives the console back what prepareStandardStreams changed (QuickEdit).
// Runs at a normal exit; a path that ends the process without exit handlers
// (_Exit after a fatal line) calls it itself. Safe to call more than once.
void restoreStandardStreams();

// Writes `text` to standard error in one write: on a Windows console as
// UTF-16 (so any name shows correctly), everywhere else as the UTF-8 bytes.
void writeStandardError(std::string_view text);

}  // namespace korvel
