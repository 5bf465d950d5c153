#pragma once

// Starting a process that lives on its own: the update hand-over starts the
// helper from the agent and the restarted agent from the helper, and in both
// cases the starter neither waits for the child nor keeps a handle on it.
// The child gets the null device as standard input, output and error, sits
// outside the starter's console or terminal session (so an interrupt aimed
// at the starter does not reach it) and outlives the starter.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel {

struct ProcessSpec {
  std::string program;                 // path of the executable; no search along PATH
  std::vector<std::string> arguments;  // the whole list the child sees, its program name first
  // NAME=value entries; nothing means this process's own environment.
  std::optional<std::vector<std::string>> environment;
  std::string workingDirectory;  // empty means this process's own
};

// Starts the process and returns once it runs (on POSIX: once the program
// has been executed; a program that cannot be executed is an error here).
// Errors read "start <program>: <reason>".
Status startDetachedProcess(const ProcessSpec& spec);

// This process's own arguments as UTF-8 text, program name first. On Windows
// they are read from the process's command line by the rules of
// CommandLineToArgvW, so text outside the ANSI code page survives.
Result<std::vector<std::string>> processArguments();

// True when two environment variable names denote the same variable: names
// are compared exactly on POSIX and without regard to letter case on Windows.
bool sameEnvironmentName(std::string_view a, std::string_view b);

// `environment` without any entry for `name` (as sameEnvironmentName
// compares names), with "name=value" added at the end.
std::vector<std::string> withEnvironmentEntry(std::vector<std::string> environment, std::string_view name,
                                              std::string_view value);

}  // namespace korvel
