#include "update/update.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/platform.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// A copy that fails half-way (here: the helper's "executable" is a folder,
// which opens but cannot be read) removes what was installed and puts the
// old executable back.
TEST(ApplyPosixTest, FailedCopyPutsTheOldExecutableBack) {
  fs::path dir = fs::temp_directory_path() / ("korvel-apply-posix-" + std::to_string(processId()));
  fs::remove_all(dir);
  fs::create_directories(dir / "helper.update");
  const std::string target = (dir / "korvel-agent").string();
  ASSERT_TRUE(writeFile(target, "old agent", executableMode).has_value());

  UpdateHelperSettings settings;
  settings.executablePath = [&dir]() -> Result<std::string> { return (dir / "helper.update").string(); };
  bool started = false;
  settings.start = [&started](const ProcessSpec&) -> Status {
    started = true;
    return {};
  };
  auto applied = applyStagedUpdate(target, 42, settings);
  ASSERT_FALSE(applied.has_value());
  EXPECT_TRUE(applied.error().message().starts_with("install update: read ")) << applied.error().message();
  EXPECT_FALSE(started);
  EXPECT_EQ(readFile(target).value_or(""), "old agent");
  EXPECT_FALSE(pathExists(target + ".previous"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel
