#include "instance_lock_windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/private_folder.h"
#include "base/temp_dir_testing.h"
#include "base/unicode_windows.h"
#include "instance_lock.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Only a file open without sharing means another agent (or, for a moment,
// a scanner); access denied is something in the way, never "held": an
// agent holds its lock by sharing, not by the file's ACL.
TEST(InstanceLockWindows, WhatARefusalMeans) {
  struct Case {
    DWORD error;
    LockRefusal refusal;
  };
  const Case cases[] = {
      {ERROR_SHARING_VIOLATION, LockRefusal::busy}, {ERROR_LOCK_VIOLATION, LockRefusal::busy},
      {ERROR_ACCESS_DENIED, LockRefusal::blocked},  {ERROR_PATH_NOT_FOUND, LockRefusal::other},
      {ERROR_INVALID_NAME, LockRefusal::other},     {ERROR_DISK_FULL, LockRefusal::other},
      {ERROR_FILE_NOT_FOUND, LockRefusal::other},   {ERROR_WRITE_PROTECT, LockRefusal::other},
  };
  for (const Case& c : cases) EXPECT_EQ(lockRefusal(c.error), c.refusal) << c.error;
}

class InstanceLockWindowsTest : public testing::Test {
 protected:
  void TearDown() override { setLockRetrySeam({}); }
  // Opens the lock file as another process would, without sharing.
  HANDLE holdLockFile() const {
    return CreateFileW(toUtf16(lock_)->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ScopedTempDir temp_{"lock-windows"};
  const std::string folder_ = (temp_.path() / "Korvel").string();
  const std::string state_ = (temp_.path() / "Korvel" / "agent.json").string();
  const std::string lock_ = state_ + ".lock";
};

// A read-only file planted where the lock file belongs is said as what it
// is, not as another agent. Wine has one account and enforces no ACL; a
// read-only file is a real access denied under Wine unless it runs as root.
TEST_F(InstanceLockWindowsTest, AReadOnlyFileIsInTheWayNotAnotherAgent) {
  fs::create_directories(folder_);
  const std::wstring wide = *toUtf16(lock_);
  HANDLE made = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  CloseHandle(made);
  HANDLE writable = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (writable != INVALID_HANDLE_VALUE) {
    // Wine run as root: the file system lets root write a read-only file.
    CloseHandle(writable);
    SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    GTEST_SKIP() << "a read-only file is writable here; the decision is checked above";
  }
  auto lock = acquireInstanceLock(state_);
  ASSERT_FALSE(lock.has_value()) << "access denied taken as a free lock";
  EXPECT_EQ(lock.error().message(), "lock " + lock_ + ": a read-only file of that name is in the way");
  EXPECT_TRUE(lock.error().is(ErrorKind::blocked));
  SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(acquireInstanceLock(state_).has_value());
}

// A scanner or backup tool that has the new lock file open for a moment is
// waited for; one that keeps it past the patience is taken for an agent;
// a stop ends the wait.
TEST_F(InstanceLockWindowsTest, ALockFileOpenForAMomentIsWaitedFor) {
  fs::create_directories(folder_);
  HANDLE other = holdLockFile();
  ASSERT_NE(other, INVALID_HANDLE_VALUE);

  auto refused = acquireInstanceLock(state_, {}, std::chrono::milliseconds(0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), instanceLockHeldError(state_).message());
  EXPECT_TRUE(refused.error().is(ErrorKind::held));

  // Closed by the other process after the first refusal, well within the patience.
  int refusals = 0;
  setLockRetrySeam([&](int n) {
    refusals = n;
    if (n == 1) CloseHandle(other);
  });
  auto waited = acquireInstanceLock(state_, {}, std::chrono::seconds(60));
  ASSERT_TRUE(waited.has_value()) << waited.error().message();
  EXPECT_EQ(refusals, 1);
  waited->reset();

  // A stop while it waits.
  other = holdLockFile();
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  std::stop_source stop;
  setLockRetrySeam([&](int n) {
    if (n == 2) stop.request_stop();
  });
  auto stopped = acquireInstanceLock(state_, stop.get_token(), std::chrono::hours(1));
  CloseHandle(other);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is(ErrorKind::cancelled)) << stopped.error().message();
}

// The service secures its folder before it takes the lock: with another
// agent holding the lock, the securing leaves the lock file where it is
// (only its DACL is set, which takes no part in sharing), and the lock
// stays held.
TEST_F(InstanceLockWindowsTest, SecuringTheFolderLeavesAHeldLockAlone) {
  auto first = acquireInstanceLock(state_);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  std::ofstream(state_) << "{}\n";

  auto secured = securePrivateFolder(folder_);
  ASSERT_TRUE(secured.has_value()) << secured.error().message();
  EXPECT_TRUE(secured->lines.empty()) << secured->lines.front();
  EXPECT_TRUE(fs::is_regular_file(lock_));
  EXPECT_TRUE(fs::is_regular_file(state_));
  auto second = acquireInstanceLock(state_, {}, std::chrono::milliseconds(0));
  ASSERT_FALSE(second.has_value()) << "the lock was lost while the folder was secured";
  EXPECT_TRUE(second.error().is(ErrorKind::held));

  first->reset();
  EXPECT_TRUE(acquireInstanceLock(state_).has_value());
}

}  // namespace
}  // namespace korvel
