#pragma once

// The agent's log: one line per message on standard error, prefixed with the
// local date and time ("2026/12/15 19:45:02 "), a line feed added when the
// message lacks one. No levels, no prefixes. Safe to call from any thread;
// each line is written with a single write so lines never interleave.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace korvel {

void logLine(std::string_view message);

// Sends every later line (formatted, with its line feed) to `sink` instead
// of standard error; an empty function restores standard error. The service
// has no console and installs its log file here. The sink is called with a
// lock held, one line at a time.
void setLogSink(std::function<void(std::string_view line)> sink);

// Logs the message and ends the process at once with exit status 1; no
// clean-up runs. Only the program entry uses it.
[[noreturn]] void logFatal(std::string_view message);

// The formatted line for a message at a given moment (exposed for tests).
std::string formatLogLine(std::string_view message, std::chrono::system_clock::time_point when);

}  // namespace korvel
