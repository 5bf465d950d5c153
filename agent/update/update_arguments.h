#pragma once

// The agent's arguments on their way through an update: the agent that hands
// over puts them in KORVEL_UPDATE_ARGS, the helper inherits the variable and
// restarts the installed agent with them. Agents already deployed write and
// read this form, so it never changes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The variable that carries the agent's arguments, as a JSON array of
// strings, from the agent through the helper to the restarted agent.
inline constexpr std::string_view updateArgumentsVariable = "KORVEL_UPDATE_ARGS";

// The value carried in KORVEL_UPDATE_ARGS: the JSON array of strings ("[]"
// for none) when every argument is UTF-8 text; otherwise "base64:" and the
// JSON array of each argument's bytes in base64, so no byte is lost.
std::string encodeUpdateArguments(const std::vector<std::string>& arguments);

// The arguments from a KORVEL_UPDATE_ARGS value in either form; a missing,
// empty or malformed value, or anything but an array of strings, gives none.
std::vector<std::string> decodeUpdateArguments(const std::optional<std::string>& value);

}  // namespace korvel
