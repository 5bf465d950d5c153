#include "update/service_start.h"

namespace korvel {

Result<std::unique_ptr<WatchedProcess>> startWatchedService(std::string_view name, const std::vector<std::string>&,
                                                            Clock::duration) {
  return fail("start service " + std::string(name) + ": services are a Windows feature");
}

}  // namespace korvel
