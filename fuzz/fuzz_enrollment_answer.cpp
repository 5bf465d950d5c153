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
  korvel::fuzzing::checkAnswer<korvel::EnrollmentResponse>(text);
  korvel::EnrollmentResponse answer;
  if (!fromJson(text, answer)) return 0;
  constexpr std::string_view breaks("\r\n\0", 3);
  bool breaking = answer.agentId.find_first_of(breaks) != std::string::npos ||
                  answer.deviceToken.find_first_of(breaks) != std::string::npos;
  korvel::AgentIdentity identity{answer.agentId, answer.deviceToken, "https://api.example"};
  if (breaking && identity.sendable()) {
    korvel::fuzzing::violated("an identity with a line break or NUL in its ID or token counts as sendable");
  }
  return 0;
}
