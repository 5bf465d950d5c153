// The heartbeat answer as the control plane (or anything posing as it) sends it.

#include <cstddef>
#include <cstdint>

#include "answer_checks.h"
#include "controlplane/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzzing::checkAnswer<korvel::HeartbeatResponse>(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
