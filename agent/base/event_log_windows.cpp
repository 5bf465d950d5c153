#include "base/event_log.h"

#include <windows.h>

#include "base/unicode_windows.h"

namespace korvel {

namespace {

constexpr wchar_t sourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Korvel Agent";
constexpr wchar_t sourceName[] = L"Korvel Agent";

WORD typeOf(EventType type) {
  switch (type) {
    case EventType::warning: return EVENTLOG_WARNING_TYPE;
    case EventType::error: return EVENTLOG_ERROR_TYPE;
    default: return EVENTLOG_INFORMATION_TYPE;
  }
}

}  // namespace

bool eventSourceRegistered() {
  // RegisterEventSourceW succeeds for any name and files the events under
  // "Application" with a complaint about the missing source; only a
  // registered source is used.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, sourceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

void reportEvent(EventType type, EventId id, std::string_view message) {
  if (!eventSourceRegistered()) return;
  auto text = toUtf16(message);
  if (!text) return;
  HANDLE source = RegisterEventSourceW(nullptr, sourceName);
  if (source == nullptr) return;
  const wchar_t* strings[] = {text->c_str()};
  ReportEventW(source, typeOf(type), 0, static_cast<DWORD>(id), nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

}  // namespace korvel
