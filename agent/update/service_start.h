#pragma once

// Restarting the agent as a service after an update. An agent that runs as
// a Windows service names its service in KORVEL_UPDATE_SERVICE, which the
// update helper inherits with the rest of its environment; the helper, once
// the executable is swapped, starts that service again through the Service
// Control Manager instead of a detached console process, so the updated
// agent is the service again, with its registered settings.

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace korvel {

// The variable that names the service to restart after an update.
inline constexpr std::string_view updateServiceVariable = "KORVEL_UPDATE_SERVICE";

// Starts the service `name` through the SCM. The agent that handed over may
// still be reporting its stop, so this waits (polling, up to `limit`) until
// the service is stopped, then asks for the start and returns once the SCM
// has accepted it. Errors: "start service <name>: <reason>", also on
// systems without services.
Status startServiceWhenStopped(std::string_view name, Clock::duration limit = std::chrono::seconds(30));

}  // namespace korvel
