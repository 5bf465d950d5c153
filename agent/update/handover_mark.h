#pragma once

// What a build tells the helper that installs it about itself, read from
// the executable's own bytes before it is ever started: a control plane may
// send any release, older ones included, and a build made before the
// health mark existed would be rolled back for never writing it, or would
// refuse an option it has never heard of and not start at all.
//
// Every build from this one on carries, compiled into its executable, the
// ASCII text
//
//   KORVEL-AGENT-HANDOVER:<version>;options=<name>,<name>,...
//
// ended by a NUL byte. Version 1 means: the build writes the health mark
// (to the path in KORVEL_UPDATE_HEALTH, or beside its state file when
// started as a service with -update-health) after its first accepted
// heartbeat, and notes what it last failed at beside it until then. The
// options are every option name its command line accepts, without dashes.
// Later versions only add to this; a build without the text is an earlier
// one, which knows only -api, -name, -state and -interval for its run.
// This text is read by every later build: it never changes its form.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel {

inline constexpr std::string_view handOverMarkPrefix = "KORVEL-AGENT-HANDOVER:";

// The first version of the mark, and the one this build writes.
inline constexpr int handOverMarkHealthVersion = 1;

// What the helper knows of a build it installs.
struct HandOverMark {
  int version = 0;
  std::vector<std::string> options;

  // Whether the build leaves the health mark the helper watches for.
  bool writesHealth() const { return version >= handOverMarkHealthVersion; }
  bool operator==(const HandOverMark&) const = default;
};

// A build that carries no mark (every release before the health mark):
// version 0, and the only run options it may be restarted with, -api,
// -interval, -name and -state.
HandOverMark unmarkedBuild();

// The mark whose text follows handOverMarkPrefix in `rest` (up to the NUL
// that ends it, or the end of `rest`); nothing when that text is not a
// well-formed mark.
std::optional<HandOverMark> parseHandOverMark(std::string_view rest);

// The mark the executable at `path` carries: the first well-formed one in
// its bytes, read in one pass through a fixed buffer; nothing for a build
// without one. Errors: the file cannot be opened or read.
Result<std::optional<HandOverMark>> readHandOverMark(const std::string& path);

// `arguments` (an agent's, after the program name) with every option that
// is not among `known` left out, with its value: options take one or two
// dashes and a value after "=" or as the next argument, and parsing stops
// at the first argument that is not an option, as the agent's own command
// line does; what follows that is kept as it is.
std::vector<std::string> keepKnownOptions(const std::vector<std::string>& arguments,
                                          const std::vector<std::string>& known);

}  // namespace korvel
