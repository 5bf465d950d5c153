#pragma once

// What several layers of the agent agree on and none of them owns: the one
// command kind the agent carries out (which it also announces as its
// capability), the heartbeat interval it runs with unless told otherwise,
// and how long an updated agent has beyond one interval to report healthy.
// They sit in base so that the options, the snapshot and the update all
// read the same value.

#include <chrono>
#include <string_view>

#include "base/duration.h"

namespace korvel {

// The only command kind the agent carries out; also its advertised capability.
inline constexpr std::string_view agentUpdateCommandType = "agent.update";

// The heartbeat interval when the command line gives none.
inline constexpr Duration defaultHeartbeatInterval = std::chrono::seconds(15);

// How long an installed agent has to report healthy beyond one heartbeat
// interval (its first loop heartbeat comes one interval after its start).
inline constexpr Duration defaultUpdateGrace = std::chrono::minutes(2);

}  // namespace korvel
