#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "instance_lock.h"

namespace korvel {

namespace {

class FileLock final : public InstanceLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  // The lock file stays: removing it would let a third agent lock a new
  // file of the same name while the second still waits on the old one.
  ~FileLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> acquireInstanceLock(const std::string& statePath, const std::stop_token& /*stop*/,
                                                          Clock::duration /*patience*/) {
  if (auto made = makeDirs(dirName(statePath)); !made) return fail(made.error());
  const std::string lockPath = statePath + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(dataFileMode));
  if (fd < 0) {
    const int err = errno;
    // Nothing an flock refuses: something in the way, said as what it is.
    if (err == EISDIR) return fail(lockBlockedError(lockPath, "a folder of that name is in the way"));
    if (err == EACCES) {
      return fail(lockBlockedError(
          lockPath, "a file of that name that this account may not open is in the way (" + errnoText(err) + ")"));
    }
    return fail(Error("open " + lockPath + ": " + errnoText(err)));
  }
  // An flock is taken only by another agent (scanners and backup tools do
  // not take them): no patience is needed here.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(instanceLockHeldError(statePath));
    return fail(Error("lock " + lockPath + ": " + errnoText(err)));
  }
  return std::make_unique<FileLock>(fd);
}

}  // namespace korvel
