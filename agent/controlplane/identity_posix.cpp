#include "controlplane/identity.h"

#include "base/platform.h"

namespace korvel {

// The XDG base directory for configuration, as desktop tools use it.
std::optional<std::string> userConfigDir() {
  auto xdg = getEnv("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty() && xdg->front() == '/') return xdg;
  auto home = getEnv("HOME");
  if (!home || home->empty()) return std::nullopt;
  return joinPath(*home, ".config");
}

}  // namespace korvel
