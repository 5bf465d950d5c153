#include "instance_lock.h"

namespace korvel {

Error instanceLockHeldError(std::string_view statePath) {
  return Error("another Korvel agent is running with state file " + std::string(statePath), ErrorKind::held);
}

}  // namespace korvel
