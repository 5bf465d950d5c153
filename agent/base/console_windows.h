#pragma once

// The console as an operator sees it on a Windows server: what the agent
// changes about it and how log text reaches it. Used by platform_windows.cpp;
// exposed so tests can check each decision.

#include <windows.h>

#include <string_view>

namespace korvel {

// True when `handle` is a console (its mode can be read), as opposed to a
// file, a pipe or nothing.
bool isConsoleHandle(HANDLE handle);

// The console input mode with QuickEdit off: an operator who selects text
// (the pairing code) with the mouse would otherwise freeze every thread at
// its next write to the console, the heartbeat loop included.
// ENABLE_EXTENDED_FLAGS must be set for the change to QuickEdit to count.
DWORD inputModeWithoutQuickEdit(DWORD mode);

// Turns QuickEdit off when standard input is a console, and back to what
// it was when the process exits normally; leaves anything else (a file, a
// pipe, no console at all) alone.
void disableQuickEdit();

// Gives the console input the mode disableQuickEdit found, when it changed
// it; for the paths that end the process without exit handlers. Nothing
// otherwise, or when called again.
void restoreQuickEdit();

// Writes `text` (UTF-8) to `handle`: to a console as UTF-16 through
// WriteConsoleW, so names and paths outside the console's code page show
// as they are (invalid UTF-8 shows as U+FFFD); to anything else, and text
// holding a NUL, as the bytes themselves. Returns false when the write
// failed.
bool writeText(HANDLE handle, std::string_view text);

}  // namespace korvel
