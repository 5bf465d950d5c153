#include <windows.h>

#include "base/unicode_windows.h"
#include "instance_lock.h"

namespace korvel {

namespace {

class MutexLock final : public InstanceLock {
 public:
  explicit MutexLock(HANDLE mutex) : mutex_(mutex) {}
  ~MutexLock() override { CloseHandle(mutex_); }

 private:
  HANDLE mutex_;
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> acquireInstanceLock(const std::string& statePath) {
  auto wide = toUtf16(statePath);
  if (!wide) return fail(Error("lock " + statePath + ": " + wide.error().message()));
  // The same file reached by a relative path must give the same name.
  DWORD n = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (n == 0) return fail(windowsError("lock", statePath, GetLastError()));
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide->c_str(), n, full.data(), nullptr);
  full.resize(n);
  auto name = toUtf16(instanceMutexName(toUtf8(full)));
  if (!name) return fail(name.error());

  // Ownership does not matter: the mutex only has to exist while this
  // process lives. A mutex created by another account (the service runs as
  // LocalSystem) may refuse an ordinary user access: that, too, means it exists.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name->c_str());
  DWORD err = GetLastError();
  if (mutex != nullptr && err == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return fail(instanceLockHeldMessage(statePath));
  }
  if (mutex == nullptr) {
    if (err == ERROR_ACCESS_DENIED) return fail(instanceLockHeldMessage(statePath));
    return fail(windowsError("lock", statePath, err));
  }
  return std::make_unique<MutexLock>(mutex);
}

}  // namespace korvel
