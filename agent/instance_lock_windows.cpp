#include "instance_lock_windows.h"

#include <algorithm>
#include <utility>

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

LockRetrySeam& retrySeam() {
  static LockRetrySeam seam;
  return seam;
}

// How often a busy lock file is tried again while the patience lasts.
constexpr std::chrono::milliseconds busyRetryStep{100};

// What is in the way of the lock file at `path` that access denied came
// from, said so an operator can remove it.
std::string inTheWay(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return "a folder of that name is in the way";
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    return "a read-only file of that name is in the way";
  }
  return "a file of that name that this account may not open is in the way (access is denied)";
}

}  // namespace

void setLockRetrySeam(LockRetrySeam seam) { retrySeam() = std::move(seam); }

LockRefusal lockRefusal(DWORD error) {
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return LockRefusal::busy;
  if (error == ERROR_ACCESS_DENIED) return LockRefusal::blocked;
  return LockRefusal::other;
}

Result<std::unique_ptr<InstanceLock>> acquireInstanceLock(const std::string& statePath, const std::stop_token& stop,
                                                          Clock::duration patience) {
  if (auto made = makeDirs(dirName(statePath)); !made) return fail(made.error());
  const std::string lockPath = statePath + ".lock";
  auto wide = toUtf16(lockPath);
  if (!wide) return fail(Error("lock " + lockPath + ": " + wide.error().message()));
  // A new lock file is private like the state file beside it.
  auto security = PrivateSecurity::create();
  const Clock::time_point deadline = addSaturating(Clock::now(), patience);
  for (int refusals = 1;; ++refusals) {
    // No sharing at all: while this handle is open nobody else, whatever
    // the path's spelling, opens the file for reading, writing or deleting.
    // The system closes it when the process ends, however it ends.
    HANDLE file =
        CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, security ? (*security)->attributes() : nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return std::make_unique<FileLock>(file);
    const DWORD error = GetLastError();
    switch (lockRefusal(error)) {
      case LockRefusal::blocked: return fail(lockBlockedError(lockPath, inTheWay(*wide)));
      case LockRefusal::other: return fail(windowsError("lock", lockPath, error));
      case LockRefusal::busy: break;
    }
    if (retrySeam()) retrySeam()(refusals);
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return fail(instanceLockHeldError(statePath));
    if (!sleepUntil(std::min(deadline, now + busyRetryStep), stop)) return fail(RunContext::cancelledError());
  }
}

}  // namespace korvel
