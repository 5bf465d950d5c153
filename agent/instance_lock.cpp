#include "instance_lock.h"

namespace korvel {

Error instanceLockHeldError(std::string_view statePath) {
  return Error("another Korvel agent is running with state file " + std::string(statePath), ErrorKind::held);
}

Error lockBlockedError(std::string_view lockPath, std::string_view what) {
  return Error("lock " + std::string(lockPath) + ": " + std::string(what), ErrorKind::blocked);
}

}  // namespace korvel
