#include "update/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>

#include "base/files.h"
#include "base/platform.h"
#include "update/process_wait_posix.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The helper's fresh files are made new: a link left at the name is removed,
// never written through, and a file left there with loose permissions is
// replaced by one with the executable's mode.
TEST(ApplyPosixTest, HelperCopyIsMadeNewWhateverWasThere) {
  fs::path dir = fs::temp_directory_path() / ("korvel-apply-posix-" + std::to_string(processId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string executable = (dir / "korvel-agent").string();
  const std::string helper = executable + ".helper";
  const std::string victim = (dir / "victim").string();
  ASSERT_TRUE(writeFile(executable, "#!/bin/sh\nexit 0\n", executableMode).has_value());
  ASSERT_TRUE(writeFile(victim, "precious", 0600).has_value());

  struct Case {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"link", [&] { fs::create_symlink(victim, helper); }},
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
  fs::remove_all(dir);
}

// The helper's wait for the old agent without a pidfd: an agent that
// outlasts it keeps its executable, and the helper reports the failed wait
// with the agent's process id.
TEST(ApplyPosixTest, WaitWithoutPidfdReportsTheFailedWait) {
  fs::path dir = fs::temp_directory_path() / ("korvel-apply-wait-" + std::to_string(processId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string target = (dir / "korvel-agent").string();
  ASSERT_TRUE(writeFile(target, "old", executableMode).has_value());
  ASSERT_TRUE(writeFile(target + ".update", "new", executableMode).has_value());

  pid_t agent = ::fork();
  if (agent == 0) {
    ::pause();
    _exit(0);
  }
  UpdateHandOver handOver{target, agent, "cmd-1", std::string(64, 'a'), (dir / "agent.json").string()};
  UpdateHelperSettings settings;
  settings.waitForExit = [](long long pid, Clock::duration limit) {
    return waitForExitByPolling(pid, limit, std::chrono::milliseconds(20));
  };
  settings.waitLimit = std::chrono::milliseconds(200);
  int starts = 0;
  settings.startAgent = [&](const ProcessSpec&) -> Result<std::unique_ptr<WatchedProcess>> {
    ++starts;
    return fail(std::string("not started in this test"));
  };
  auto applied = applyStagedUpdate(handOver, settings);
  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  ASSERT_FALSE(applied.has_value());
  const std::string pid = std::to_string(agent);
  EXPECT_EQ(applied.error().message(),
            "wait for running agent " + pid + ": process " + pid + " still runs after 200ms");
  EXPECT_EQ(readFile(target).value_or(""), "old");
  EXPECT_FALSE(pathExists(target + ".previous"));
  EXPECT_EQ(starts, 1) << "the unchanged agent is started again after the last wait";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel
