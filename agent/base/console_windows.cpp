#include "base/console_windows.h"

#include <atomic>
#include <cstdlib>

#include "base/unicode_windows.h"

namespace korvel {

bool isConsoleHandle(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

DWORD inputModeWithoutQuickEdit(DWORD mode) { return (mode | ENABLE_EXTENDED_FLAGS) & ~DWORD{ENABLE_QUICK_EDIT_MODE}; }

namespace {

// The console input mode found at start, given back at exit: the console
// window outlives the agent and its operator's own settings. Set only when
// QuickEdit was turned off; cleared once given back.
std::atomic<bool> inputModeChanged{false};
DWORD originalInputMode = 0;

}  // namespace

void restoreQuickEdit() {
  if (inputModeChanged.exchange(false)) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), originalInputMode);
}

void disableQuickEdit() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return;
  DWORD wanted = inputModeWithoutQuickEdit(mode);
  if (wanted == mode || !SetConsoleMode(input, wanted)) return;
  originalInputMode = mode;
  inputModeChanged.store(true);
  std::atexit(restoreQuickEdit);
}

bool writeText(HANDLE handle, std::string_view text) {
  if (isConsoleHandle(handle)) {
    if (auto wide = toUtf16(text)) {
      DWORD written = 0;
      return WriteConsoleW(handle, wide->data(), static_cast<DWORD>(wide->size()), &written, nullptr) != 0;
    }
  }
  DWORD written = 0;
  return WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
         written == text.size();
}

}  // namespace korvel
