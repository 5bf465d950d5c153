#pragma once

// The console-event handling behind SignalBinding, exposed so tests can
// deliver events that Wine cannot raise (close, logoff, shutdown).

#include <windows.h>

namespace korvel {

// What a console event does to the run.
enum class ConsoleEventAction {
  stop,    // cancel the run and hold the process until it has returned
  ignore,  // absorb the event; the run goes on
  pass,    // not the agent's: the next handler (the system's) decides
};

// The action for `event` in a process of session `session`. Ctrl+C,
// Ctrl+Break, close and shutdown stop the run. Logoff stops it too, except
// in session 0 (a console agent started by Task Scheduler, say): Windows
// ends interactive processes at logoff without this event, so in session 0
// it only says that some user logged off, which is not the agent's end.
ConsoleEventAction consoleEventAction(DWORD event, DWORD session);

// Handles one console event for the bound run context as
// consoleEventAction says for this process's session: returns true once the
// run has returned after a stop, or at once for an ignored event; false
// when nothing is bound or the event is not one the agent handles.
bool handleConsoleEvent(DWORD event);

}  // namespace korvel
