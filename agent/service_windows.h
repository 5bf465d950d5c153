#pragma once

// The Windows side of the service's own configuration, exposed so tests can
// check what the code asks of the Service Control Manager: Wine's
// ChangeServiceConfig2W accepts anything and sets nothing.

#include <windows.h>

#include <array>
#include <vector>

#include "service.h"

namespace korvel {

// serviceName as the wide, NUL-terminated text the SCM's functions take:
// the name is ASCII, so each character widens as it is.
inline constexpr std::array<wchar_t, serviceName.size() + 1> serviceNameWide = [] {
  std::array<wchar_t, serviceName.size() + 1> wide{};
  for (size_t i = 0; i < serviceName.size(); ++i) wide[i] = static_cast<wchar_t>(serviceName[i]);
  return wide;
}();

// The rights of the handle the service completes its configuration with:
// reading and changing it, and SERVICE_START, without which the SCM refuses
// failure actions that restart the service (access denied).
inline constexpr DWORD serviceConfigurationAccess = SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START;

// The SC_ACTION entries for `recovery`: one SC_ACTION_RESTART per delay.
std::vector<SC_ACTION> restartActions(const ServiceRecovery& recovery);

// Whether the service's failure actions `actions` ever restart it: only then
// does a hand-over end the process without reporting a stop (see
// serviceHandOverStatus). Without a restart among them (an operator turned
// recovery off; Wine, whose SCM keeps none and never notices such an end)
// the hand-over is a clean stop, and a helper that dies before it starts
// the service leaves it to the next boot.
bool restartsAfterCrash(const std::vector<SC_ACTION>& actions);

}  // namespace korvel
