#pragma once

// A folder of the test's own under the system's temporary folder, made
// empty on construction and removed with everything in it on destruction,
// so a test that fails half-way leaves nothing behind for the next run. The
// name carries the test's name and the run's random seed, so two test
// programs running at once never share one. Only test programs include
// this header.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace korvel {

class ScopedTempDir {
 public:
  // `prefix` names the suite or subsystem ("identity", "launch"); the
  // folder is <temp>/korvel-<prefix>-<seed>-<test name>.
  explicit ScopedTempDir(const std::string& prefix) {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    std::string name = "korvel-" + prefix + "-" + std::to_string(unit.random_seed());
    if (const ::testing::TestInfo* info = unit.current_test_info(); info != nullptr) {
      name += std::string("-") + info->test_suite_name() + "." + info->name();
    }
    // Parameterised tests name themselves with '/', which would nest.
    for (char& c : name) {
      if (c == '/' || c == '\\') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() / name;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    std::filesystem::create_directories(path_);
  }
  ~ScopedTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the folder, as the agent's APIs take it.
  std::string at(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace korvel
