#include <windows.h>

#include <thread>

#include "base/unicode_windows.h"
#include "update/service_start.h"

namespace korvel {

Status startServiceWhenStopped(std::string_view name, Clock::duration limit) {
  const std::string prefix = "start service " + std::string(name) + ": ";
  auto wide = toUtf16(name);
  if (!wide) return fail(prefix + wide.error().message());
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return fail(prefix + windowsErrorText(GetLastError()));
  SC_HANDLE service = OpenServiceW(manager, wide->c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    DWORD err = GetLastError();
    CloseServiceHandle(manager);
    return fail(prefix + windowsErrorText(err));
  }
  Status result;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed)) {
      result = fail(prefix + windowsErrorText(GetLastError()));
      break;
    }
    if (status.dwCurrentState == SERVICE_STOPPED) {
      if (StartServiceW(service, 0, nullptr)) break;
      DWORD err = GetLastError();
      // Someone else (the SCM's recovery, an operator) was quicker.
      if (err == ERROR_SERVICE_ALREADY_RUNNING) break;
      result = fail(prefix + windowsErrorText(err));
      break;
    }
    if (Clock::now() >= deadline) {
      result = fail(prefix + "the service did not stop in time");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}

}  // namespace korvel
