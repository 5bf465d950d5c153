#include "base/event_log.h"

namespace korvel {

void reportEvent(EventType, EventId, std::string_view) {}

bool eventSourceRegistered() { return false; }

}  // namespace korvel
