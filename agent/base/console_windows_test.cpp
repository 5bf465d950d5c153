#include "base/console_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/unicode_windows.h"

namespace korvel {
namespace {

TEST(Console, QuickEditGoesOffAndEverythingElseStays) {
  struct Case {
    DWORD mode, want;
  };
  const Case cases[] = {
      // Windows' default for a new console: QuickEdit and insert on.
      {0x01F7, 0x01B7},
      {ENABLE_QUICK_EDIT_MODE, ENABLE_EXTENDED_FLAGS},
      {0, ENABLE_EXTENDED_FLAGS},  // the flag that makes the change count
      {ENABLE_EXTENDED_FLAGS | ENABLE_PROCESSED_INPUT, ENABLE_EXTENDED_FLAGS | ENABLE_PROCESSED_INPUT},
  };
  for (const Case& c : cases) EXPECT_EQ(inputModeWithoutQuickEdit(c.mode), c.want) << std::hex << c.mode;
}

// The fatal path ends with _Exit, which runs no exit handlers: it gives the
// operator's QuickEdit back itself, through restoreQuickEdit.
TEST(Console, QuickEditComesBackWithoutExitHandlers) {
  HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE && (AllocConsole() || (FreeConsole() && AllocConsole()))) {
    input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
  }
  DWORD before = 0;
  if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &before) ||
      !SetConsoleMode(input, before | ENABLE_EXTENDED_FLAGS | ENABLE_QUICK_EDIT_MODE) ||
      !GetConsoleMode(input, &before) || !(before & ENABLE_QUICK_EDIT_MODE)) {
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    GTEST_SKIP() << "no console input whose QuickEdit can be set here (Wine without a display)";
  }
  HANDLE previous = GetStdHandle(STD_INPUT_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, input);
  disableQuickEdit();
  DWORD during = 0;
  GetConsoleMode(input, &during);
  restoreQuickEdit();
  DWORD after = 0;
  GetConsoleMode(input, &after);
  SetStdHandle(STD_INPUT_HANDLE, previous);
  CloseHandle(input);
  EXPECT_FALSE(during & ENABLE_QUICK_EDIT_MODE);
  EXPECT_TRUE(after & ENABLE_QUICK_EDIT_MODE) << std::hex << after;
}

// Redirected output gets the UTF-8 bytes unchanged.
TEST(Console, APipeGetsTheBytes) {
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
  EXPECT_FALSE(isConsoleHandle(write));
  EXPECT_FALSE(isConsoleHandle(nullptr));
  EXPECT_FALSE(isConsoleHandle(INVALID_HANDLE_VALUE));
  const std::string line =
      "2026/12/16 07:00:00 name \xe2\x80\x9cw\xc3\xa9"
      "b-01\xe2\x80\x9d \xe6\x97\xa5\n";
  ASSERT_TRUE(writeText(write, line));
  CloseHandle(write);
  std::string got(line.size() + 16, '\0');
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(read, got.data(), static_cast<DWORD>(got.size()), &n, nullptr));
  got.resize(n);
  CloseHandle(read);
  EXPECT_EQ(got, line);
}

// A console gets UTF-16: what it holds afterwards reads back as the text,
// characters outside any code page included.
TEST(Console, AConsoleGetsTheCharacters) {
  auto open = [] {
    return CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  };
  HANDLE console = open();
  // A process may hold a console it cannot write to (Wine gives one without a
  // window): a fresh one of its own then.
  if (console == INVALID_HANDLE_VALUE && (AllocConsole() || (FreeConsole() && AllocConsole()))) console = open();
  if (console == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console to write to (error " << GetLastError() << ")";
  if (!isConsoleHandle(console)) {
    // Wine without a display gives a console that reports no mode.
    CloseHandle(console);
    GTEST_SKIP() << "this console reports no mode (error " << GetLastError() << ")";
  }
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(console, &info));
  COORD start{0, info.dwCursorPosition.Y};
  if (info.dwCursorPosition.X != 0) {
    ASSERT_TRUE(writeText(console, "\n"));
    ASSERT_TRUE(GetConsoleScreenBufferInfo(console, &info));
    start = {0, info.dwCursorPosition.Y};
  }
  const std::string text =
      "w\xc3\xa9"
      "b \xe6\x97\xa5\xe6\x9c\xac \xd0\x96";  // "wéb 日本 Ж"
  ASSERT_TRUE(writeText(console, text));
  std::wstring want = toUtf16(text).value();
  std::wstring got(want.size(), L'\0');
  DWORD n = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(console, got.data(), static_cast<DWORD>(got.size()), start, &n));
  got.resize(n);
  CloseHandle(console);
  EXPECT_EQ(toUtf8(got), text);
}

}  // namespace
}  // namespace korvel
