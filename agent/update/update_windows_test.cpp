/*
 * Exercises the update's file swap against real Windows sharing rules, in a scratch directory
 * under the system temp path. One test keeps the handles from SwapFiles open and probes each path
 * with a second open for writing, before and after the rename. The other lets a thread hold the
 * target while swapRename runs, then checks which content ended up there. Both depend on order: a
 * handle has to be open when the conflicting call is made and closed before the final read and
 * cleanup.
 */
#include "update/update.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/platform.h"
#include "base/unicode_windows.h"
#include "update/swap_rename.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// While the helper holds the staged file and its verified copy, nobody else
// may write them; the copy can still be renamed into place while it is held.
TEST(ApplyWindowsTest, VerifiedFilesCannotBeWrittenWhileHeld) {
  fs::path dir = fs::temp_directory_path() / ("korvel-apply-windows-" + std::to_string(processId()));
  // The process id keeps concurrent runs apart; clearing first covers a directory left by an
  // earlier process that had the same id.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string staged = (dir / "korvel-agent.exe.update").string();
  const std::string fresh = (dir / "korvel-agent.exe.new").string();
  const std::string target = (dir / "korvel-agent.exe").string();
  ASSERT_TRUE(writeFile(staged, "new agent", executableMode).has_value());
  ASSERT_TRUE(writeFile(target, "old agent", executableMode).has_value());

  auto openForWriting = [](const std::string& path) {
    // The probe shares read, write and delete, so a sharing violation can only come from how the
    // other handle was opened, not from the probe's own mode.
    HANDLE h = CreateFileW(toUtf16(path).value().c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // The error is read before CloseHandle or any other call can overwrite it.
    DWORD err = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return err;
  };

  SwapFiles files;
  auto source = files.openForCopy(staged);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(openForWriting(staged), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  auto copy = files.createNew(fresh, executableMode);
  ASSERT_TRUE(copy.has_value());
  ASSERT_TRUE((*copy)->write("new agent").has_value());
  ASSERT_TRUE((*copy)->sync().has_value());
  EXPECT_EQ(openForWriting(fresh), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // The target already holds "old agent", so this rename has to replace an existing file.
  ASSERT_TRUE(files.rename(fresh, target).has_value());
  EXPECT_EQ(openForWriting(target), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << "still held in its place";
  ASSERT_TRUE((*copy)->close().has_value());
  ASSERT_TRUE((*source)->close().has_value());
  // The probe succeeds only once the copy's handle is closed, since that handle followed the file
  // to its new name.
  EXPECT_EQ(openForWriting(target), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(readFile(target).value_or(""), "new agent");
  fs::remove_all(dir);
}

// A scanner that opens the executable the swap renames over (without
// delete sharing) refuses the rename only while it holds the file: the swap
// waits it out instead of rolling the update back.
TEST(ApplyWindowsTest, SwapRenameWaitsOutAScanner) {
  fs::path dir = fs::temp_directory_path() / ("korvel-swap-scan-" + std::to_string(processId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string fresh = (dir / "korvel-agent.exe.new").string();
  const std::string target = (dir / "korvel-agent.exe").string();
  ASSERT_TRUE(writeFile(fresh, "new agent", executableMode).has_value());
  ASSERT_TRUE(writeFile(target, "old agent", executableMode).has_value());
  HANDLE scan = CreateFileW(toUtf16(target).value().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(scan, INVALID_HANDLE_VALUE);
  // If this probe succeeds, fresh is already gone and there is nothing left to swap, hence the
  // skip; if it fails, both files stay in place for swapRename.
  if (MoveFileExW(toUtf16(fresh).value().c_str(), toUtf16(target).value().c_str(), MOVEFILE_REPLACE_EXISTING)) {
    CloseHandle(scan);
    fs::remove_all(dir);
    GTEST_SKIP() << "this system renames over a file held without delete sharing";
  }
  // The handle stays open for about 400 ms, so the first rename attempt should meet it.
  std::thread release([scan] {
    Sleep(400);
    CloseHandle(scan);
  });
  Status swapped = swapRename(fresh, target);
  // Joined before the checks, because destroying a joinable thread terminates the process.
  release.join();
  EXPECT_TRUE(swapped.has_value()) << swapped.error().message();
  EXPECT_EQ(readFile(target).value_or(""), "new agent");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel
