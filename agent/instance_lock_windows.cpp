#include "instance_lock_windows.h"

#include "base/acl_windows.h"
#include "base/files.h"
#include "base/path.h"
#include "base/unicode_windows.h"
#include "instance_lock.h"

namespace korvel {

namespace {

class FileLock final : public InstanceLock {
 public:
  explicit FileLock(HANDLE file) : file_(file) {}
  // The lock file stays, as on POSIX: the handle, not the name, is the lock.
  ~FileLock() override { CloseHandle(file_); }

 private:
  HANDLE file_;
};

}  // namespace

bool lockRefusalMeansHeld(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

Result<std::unique_ptr<InstanceLock>> acquireInstanceLock(const std::string& statePath) {
  if (auto made = makeDirs(dirName(statePath)); !made) return fail(made.error());
  const std::string lockPath = statePath + ".lock";
  auto wide = toUtf16(lockPath);
  if (!wide) return fail(Error("lock " + lockPath + ": " + wide.error().message()));
  // A new lock file is private like the state file beside it.
  auto security = PrivateSecurity::create();
  // No sharing at all: while this handle is open nobody else, whatever the
  // path's spelling, opens the file for reading, writing or deleting. The
  // system closes it when the process ends, however it ends.
  HANDLE file =
      CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, security ? (*security)->attributes() : nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (lockRefusalMeansHeld(error)) return fail(instanceLockHeldError(statePath));
    return fail(windowsError("lock", lockPath, error));
  }
  return std::make_unique<FileLock>(file);
}

}  // namespace korvel
