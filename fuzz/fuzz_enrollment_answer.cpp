// The enrollment answer as the control plane (or anything posing as it)
// sends it. The device token it carries goes into a header line of every
// later request, so an answer whose token holds CR, LF or NUL is refused.

#include <cstddef>
#include <cstdint>

#include "answer_checks.h"
#include "controlplane/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  korvel::fuzzing::checkAnswer<korvel::enrollmentResponse>(text);
  korvel::enrollmentResponse answer;
  if (fromJson(text, answer) && answer.DeviceToken.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    korvel::fuzzing::violated("an answer with a device token holding CR, LF or NUL was accepted");
  }
  return 0;
}
