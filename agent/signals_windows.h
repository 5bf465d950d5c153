#pragma once

// The console-event handling behind SignalBinding, exposed so tests can
// deliver events that Wine cannot raise (close, logoff, shutdown).

#include <windows.h>

namespace korvel {

// Handles one console event for the bound run context: cancels it and
// returns true once the run has returned; false when nothing is bound or the
// event is not one the agent handles.
bool handleConsoleEvent(DWORD event);

}  // namespace korvel
