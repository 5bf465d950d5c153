#pragma once

// The Windows Application event log, where operators look for what a
// service did: the agent reports its start, its stop, a fatal end and an
// installed or rolled-back update there under the source "Korvel Agent".
// The installer registers that source with EventCreate.exe's message file,
// whose messages 1-1000 show their one insertion string as it is, so the
// event ids below need no message table of the agent's own. Where the
// source is not registered (a console run on a machine without the
// package, or any other system) nothing is written.

#include <string_view>

namespace korvel {

inline constexpr std::string_view eventSourceName = "Korvel Agent";

enum class EventType { information, warning, error };

// Event ids, within the range EventCreate.exe's message file covers.
enum class EventId : unsigned {
  serviceStarted = 100,
  serviceStopped = 101,
  fatalEnd = 102,
  apiUrlMissing = 103,
  startBlocked = 104,
  updateInstalled = 110,
  updateRolledBack = 111,
};

// Writes one event; failures are dropped (the log file has the same line).
void reportEvent(EventType type, EventId id, std::string_view message);

// True when the event source is registered on this machine.
bool eventSourceRegistered();

}  // namespace korvel
