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

}  // namespace korvel
