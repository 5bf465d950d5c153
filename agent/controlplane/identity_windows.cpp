#include "controlplane/identity.h"

#include "base/platform.h"

namespace korvel {

// The roaming application-data folder of the user.
std::optional<std::string> userConfigDir() {
  auto appData = getEnv("AppData");
  if (!appData || appData->empty()) return std::nullopt;
  return appData;
}

}  // namespace korvel
