#include "update/start_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "base/files.h"
#include "base/platform.h"
#include "base/temp_dir_testing.h"

namespace korvel {
namespace {

// The helper's fresh files are made new: a link left at the name is removed,
// never written through, and a file left there with loose permissions is
// replaced by one with the executable's mode.
TEST(StartUpdatePosixTest, HelperCopyIsMadeNewWhateverWasThere) {
  ScopedTempDir dir("helper-copy");
  const std::string executable = dir.at("korvel-agent");
  const std::string helper = executable + ".helper";
  const std::string victim = dir.at("victim");
  ASSERT_TRUE(writeFile(executable, "#!/bin/sh\nexit 0\n", executableMode).has_value());
  ASSERT_TRUE(writeFile(victim, "precious", 0600).has_value());

  struct Case {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"link", [&] { std::filesystem::create_symlink(victim, helper); }},
      {"0666 file",
       [&] {
         ASSERT_TRUE(writeFile(helper, "left over", 0666).has_value());
         ASSERT_EQ(::chmod(helper.c_str(), 0666), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeFile(helper);
    c.leave();
    AgentUpdateCommand command{"cmd-1", "agent.update", "1.2.3", "", std::string(64, 'a')};
    // The copy is made before the start; the start may fail or not, the copy stays.
    (void)startUpdateHelper(executable, 4242, command, AgentSettings{}, {}, environment());
    struct stat st{};
    ASSERT_EQ(::lstat(helper.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(readFile(helper).value_or(""), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(readFile(victim).value_or(""), "precious");
  }
}

}  // namespace
}  // namespace korvel
