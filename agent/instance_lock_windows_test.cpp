#include "instance_lock_windows.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/temp_dir_testing.h"
#include "base/unicode_windows.h"
#include "instance_lock.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Access denied is what an agent of another account meets at a lock file
// that account made: the state is taken, never free.
TEST(InstanceLockWindows, WhichRefusalsMeanTheLockIsHeld) {
  struct Case {
    DWORD error;
    bool held;
  };
  const Case cases[] = {
      {ERROR_SHARING_VIOLATION, true}, {ERROR_LOCK_VIOLATION, true}, {ERROR_ACCESS_DENIED, true},
      {ERROR_PATH_NOT_FOUND, false},   {ERROR_INVALID_NAME, false},  {ERROR_DISK_FULL, false},
      {ERROR_FILE_NOT_FOUND, false},   {ERROR_WRITE_PROTECT, false},
  };
  for (const Case& c : cases) EXPECT_EQ(lockRefusalMeansHeld(c.error), c.held) << c.error;
}

// Wine has one account and enforces no ACL; a read-only lock file is a real
// access-denied under Wine too, as another account's private one is on
// Windows.
TEST(InstanceLockWindows, ALockFileThisAccountMayNotOpenIsHeld) {
  ScopedTempDir temp("lock-denied");
  const fs::path& dir = temp.path();
  const std::string state = (dir / "agent.json").string();
  const std::wstring lockFile = *toUtf16(state + ".lock");
  HANDLE made = CreateFileW(lockFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  CloseHandle(made);
  HANDLE writable = CreateFileW(lockFile.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (writable != INVALID_HANDLE_VALUE) {
    // Wine run as root: the file system lets root write a read-only file.
    CloseHandle(writable);
    SetFileAttributesW(lockFile.c_str(), FILE_ATTRIBUTE_NORMAL);
    GTEST_SKIP() << "a read-only file is writable here; the decision is checked above";
  }

  auto lock = acquireInstanceLock(state);
  ASSERT_FALSE(lock.has_value()) << "access denied taken as a free lock";
  EXPECT_EQ(lock.error().message(), instanceLockHeldError(state).message());
  EXPECT_TRUE(lock.error().is(ErrorKind::held));

  SetFileAttributesW(lockFile.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(acquireInstanceLock(state).has_value());
}

}  // namespace
}  // namespace korvel
