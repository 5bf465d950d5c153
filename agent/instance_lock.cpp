#include "instance_lock.h"

#include <cstdint>
#include <cstdio>

#include "base/text.h"

namespace korvel {

std::string instanceLockHeldMessage(std::string_view statePath) {
  return "another Korvel agent is running with state file " + std::string(statePath);
}

std::string instanceMutexName(std::string_view fullPath) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : fullPath) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte - 'A' + 'a');
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("Global\\KorvelAgent-") + hex;
}

}  // namespace korvel
