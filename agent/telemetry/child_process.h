#pragma once

// Running a helper program to completion under a time limit and capturing
// what it prints: standard input is empty, standard output is collected whole,
// standard error is discarded. A program still running when the limit expires
// is killed together with the processes it started (its process group on
// POSIX, its job object on Windows), so a hung tool cannot hold the caller
// past the limit. The limit is the caller's own and observes no other
// cancellation.

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace korvel {

// Runs `program`, a path, with `arguments` (not counting the program
// itself). Returns standard output when the program exits with status 0.
// Otherwise fails with the reason: it could not be started ("start <program>:
// <system text>"), it exited with another status ("<program>: exit status 3"),
// or the limit expired (kind timedOut, "<program>: killed after 4s").
Result<std::string> runCaptured(const std::string& program, const std::vector<std::string>& arguments, Duration limit);

// The full path of the executable file `name` in the folders listed by
// `searchPath` (the PATH value: ':'-separated on POSIX, ';'-separated on
// Windows, where entries may be quoted). Only absolute folders count: an
// empty or relative entry would name the working directory, from which a
// file planted there could be run instead of the real tool.
Result<std::string> lookPathIn(std::string_view name, std::string_view searchPath);

// lookPathIn with the process's PATH.
Result<std::string> lookPath(std::string_view name);

}  // namespace korvel
