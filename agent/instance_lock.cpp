#include "instance_lock.h"

namespace korvel {

std::string instanceLockHeldMessage(std::string_view statePath) {
  return "another Korvel agent is running with state file " + std::string(statePath);
}

}  // namespace korvel
