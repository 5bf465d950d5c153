#include "base/platform.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "base/console_windows.h"
#include "base/unicode_windows.h"

namespace korvel {

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

std::optional<std::string> getEnv(const std::string& name) {
  auto wide = toUtf16(name);
  if (!wide) return std::nullopt;
  DWORD n = GetEnvironmentVariableW(wide->c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wide->c_str(), value.data(), n);
  value.resize(n);
  return toUtf8(value);
}

Status setEnv(const std::string& name, const std::string& value) {
  auto wideName = toUtf16(name);
  auto wideValue = toUtf16(value);
  if (!wideName || !wideValue) return fail("setenv " + name + ": invalid argument");
  if (!SetEnvironmentVariableW(wideName->c_str(), wideValue->c_str())) {
    return fail(windowsError("setenv", name, GetLastError()));
  }
  return {};
}

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    // Entries such as "=C:=C:\dir" are the shell's per-drive folders: keep them.
    entries.push_back(toUtf8(entry));
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

long long processId() { return static_cast<long long>(GetCurrentProcessId()); }

Result<std::string> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(windowsError("GetModuleFileName", "", GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return toUtf8(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

void prepareStandardStreams() {
  _setmode(_fileno(stderr), _O_BINARY);
  disableQuickEdit();
}

void restoreStandardStreams() { restoreQuickEdit(); }

void writeStandardError(std::string_view text) {
  // Whatever the C runtime still buffers goes first, so lines keep their order.
  std::fflush(stderr);
  writeText(GetStdHandle(STD_ERROR_HANDLE), text);
}

}  // namespace korvel
