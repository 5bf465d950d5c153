// The enrollment answer as the control plane (or anything posing as it)
// sends it. The device token it carries goes into a header line of every
// later request, so an identity taken from an answer whose agent ID or token
// holds CR, LF or NUL must be one that enrollment refuses to use.

#include <cstddef>
#include <cstdint>

#include "answer_checks.h"
#include "controlplane/identity.h"
#include "controlplane/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  korvel::fuzzing::checkAnswer<korvel::enrollmentResponse>(text);
  korvel::enrollmentResponse answer;
  if (!fromJson(text, answer)) return 0;
  constexpr std::string_view breaks("\r\n\0", 3);
  bool breaking = answer.AgentID.find_first_of(breaks) != std::string::npos ||
                  answer.DeviceToken.find_first_of(breaks) != std::string::npos;
  korvel::agentIdentity identity{answer.AgentID, answer.DeviceToken, "https://api.example"};
  if (breaking && identity.sendable()) {
    korvel::fuzzing::violated("an identity with a line break or NUL in its ID or token counts as sendable");
  }
  return 0;
}
