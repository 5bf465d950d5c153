#include "update/service_start.h"

namespace korvel {

Status startServiceWhenStopped(std::string_view name, Clock::duration) {
  return fail("start service " + std::string(name) + ": services are a Windows feature");
}

}  // namespace korvel
