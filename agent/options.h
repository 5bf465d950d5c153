#pragma once

// The command line of the agent. Options take one or two leading dashes and
// a value, either after "=" or as the next argument (even when that begins
// with a dash). Parsing stops at the first argument that is not an option or
// is a lone "-"; "--" ends parsing and is consumed; the last of repeated
// options wins. A bad command line yields its message line and the usage
// text with exit status 2; -h or -help yields the usage text and status 0.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/agent_defaults.h"
#include "base/duration.h"

namespace korvel {

struct Options {
  std::string api;
  std::string name;
  std::string state;
  Duration interval = defaultHeartbeatInterval;
  std::string applyUpdate;
  int64_t waitPID = 0;
  // Internal, not in the usage text: what an update hand-over tells its
  // helper, how long an updated agent has to report healthy beyond one
  // heartbeat interval, and (for an agent started as a service by the
  // helper) that the helper watches it for its health mark.
  std::string updateID;
  std::string updateSHA256;
  Duration updateGrace = defaultUpdateGrace;
  std::string updateHealth;
  // Given by agents of this build and later only: the start mark of the
  // process to wait for, and the reason to put the previous build back.
  int64_t waitStart = 0;
  std::string updateUndo;
};

// What parsing decided: run with the options, or end the process now with
// `exitStatus` after writing `message` (if any) and the usage text.
struct ParsedCommandLine {
  bool exitNow = false;
  int exitStatus = 0;
  std::string output;  // what to write to standard error before exiting
  Options options;
  // The names of the options the command line set, without dashes, each
  // once, in the order first met.
  std::vector<std::string> given;
};

// `defaults` supplies the api and state defaults (the duration and the
// others are fixed). A negative -update-grace is refused as out of range. `program` is argument zero as invoked, for
// the usage text; `args` are the arguments after it.
ParsedCommandLine parseCommandLine(const std::string& program, std::span<const std::string> args,
                                   const Options& defaults);

// The usage text: "Usage of PROGRAM:" and two lines per option in byte
// order of name.
std::string usageText(const std::string& program, const Options& defaults);

// The names of every option the command line takes, without dashes, in
// byte order.
std::vector<std::string> optionNames();

// The hand-over mark this build carries in its executable (see
// update/handover_mark.h), without the NUL that ends it there.
std::string_view handOverMark();

// Parses a 64-bit integer written in decimal or with a base prefix (0x, 0o
// or a leading 0, 0b), optionally signed. Errors read "parse error" or
// "value out of range".
Result<int64_t> parseInt64(std::string_view text);

}  // namespace korvel
