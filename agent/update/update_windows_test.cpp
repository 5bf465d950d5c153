#include "update/update.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/platform.h"
#include "base/unicode_windows.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ApplyWindowsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvel-apply-windows-" + std::to_string(processId()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    target_ = (dir_ / "korvel-agent.exe").string();
    helper_ = target_ + ".update";
    backup_ = target_ + ".previous";
    ASSERT_TRUE(writeFile(target_, "old agent", executableMode).has_value());
    ASSERT_TRUE(writeFile(helper_, "new agent", executableMode).has_value());
    settings_.executablePath = [this]() -> Result<std::string> { return helper_; };
    settings_.start = [this](const ProcessSpec&) -> Status {
      ++starts_;
      return {};
    };
    settings_.waitLimit = 1s;
    settings_.retryPause = 100ms;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Opens `path` the way a running program's image is held: others may read
  // and write it but not move or delete it.
  HANDLE holdWithoutDeleteSharing(const std::string& path) {
    return CreateFileW(toUtf16(path).value().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  fs::path dir_;
  std::string target_, helper_, backup_;
  UpdateHelperSettings settings_;
  int starts_ = 0;
};

TEST_F(ApplyWindowsTest, TargetHeldPastTheDeadline) {
  ASSERT_TRUE(writeFile(backup_, "agent from the update before", executableMode).has_value());
  HANDLE held = holdWithoutDeleteSharing(target_);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto started = Clock::now();
  auto applied = applyStagedUpdate(target_, 4242, settings_);
  auto waited = Clock::now() - started;
  CloseHandle(held);
  ASSERT_FALSE(applied.has_value());
  EXPECT_TRUE(applied.error().message().starts_with("wait for running agent 4242: rename "))
      << applied.error().message();
  EXPECT_GE(waited, 1s);
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(readFile(target_).value_or(""), "old agent");
  EXPECT_FALSE(pathExists(backup_)) << "the earlier backup was removed";
}

TEST_F(ApplyWindowsTest, TargetReleasedDuringTheWait) {
  settings_.waitLimit = 30s;
  HANDLE held = holdWithoutDeleteSharing(target_);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::jthread release([held] {
    std::this_thread::sleep_for(300ms);
    CloseHandle(held);
  });
  ASSERT_TRUE(applyStagedUpdate(target_, 4242, settings_).has_value());
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(readFile(target_).value_or(""), "new agent");
  EXPECT_EQ(readFile(backup_).value_or(""), "old agent");
}

}  // namespace
}  // namespace korvel
