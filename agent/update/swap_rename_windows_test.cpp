#include "update/swap_rename.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "base/unicode_windows.h"

namespace korvel {
namespace {

// A scanner that opens the executable the swap renames over (without
// delete sharing) refuses the rename only while it holds the file: the swap
// waits it out instead of rolling the update back.
TEST(SwapRenameWindowsTest, SwapRenameWaitsOutAScanner) {
  ScopedTempDir dir("swap-scan");
  const std::string fresh = dir.at("korvel-agent.exe.new");
  const std::string target = dir.at("korvel-agent.exe");
  ASSERT_TRUE(writeFile(fresh, "new agent", executableMode).has_value());
  ASSERT_TRUE(writeFile(target, "old agent", executableMode).has_value());
  HANDLE scan = CreateFileW(toUtf16(target).value().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(scan, INVALID_HANDLE_VALUE);
  if (MoveFileExW(toUtf16(fresh).value().c_str(), toUtf16(target).value().c_str(), MOVEFILE_REPLACE_EXISTING)) {
    CloseHandle(scan);
    GTEST_SKIP() << "this system renames over a file held without delete sharing";
  }
  std::thread release([scan] {
    Sleep(400);
    CloseHandle(scan);
  });
  Status swapped = swapRename(fresh, target);
  release.join();
  EXPECT_TRUE(swapped.has_value()) << swapped.error().message();
  EXPECT_EQ(readFile(target).value_or(""), "new agent");
}

}  // namespace
}  // namespace korvel
