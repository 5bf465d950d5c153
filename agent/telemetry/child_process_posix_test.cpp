#include "telemetry/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/temp_dir_testing.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stand-in programs are small shell scripts run by /bin/sh.
Result<std::string> shell(const std::string& script, Duration limit = 5s) {
  return runCaptured("/bin/sh", {"-c", script}, limit);
}

TEST(RunCaptured, CapturesStandardOutputOfAProgramThatSucceeds) {
  struct Case {
    const char* script;
    std::string want;
  };
  const Case cases[] = {
      {"printf '47.25\\n'", "47.25\n"},
      {"printf ''", ""},
      {"echo visible; echo hidden >&2", "visible\n"},  // standard error is discarded
      {"cat; echo after", "after\n"},                  // standard input is empty
      {"printf '%s' \"$0|$1|$2\" ", "/bin/sh||"},
      {"head -c 300000 /dev/zero | tr '\\0' x", std::string(300000, 'x')},  // more than a pipe holds
  };
  for (const Case& c : cases) {
    auto got = shell(c.script);
    ASSERT_TRUE(got.has_value()) << c.script << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.script;
  }
}

TEST(RunCaptured, PassesArgumentsUnchanged) {
  const std::vector<std::string> arguments = {"-c", "printf '[%s]' \"$@\"", "sh",   "two words",
                                              "",   "'quoted' \"too\"",     "$HOME"};
  auto got = runCaptured("/bin/sh", arguments, 5s);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "[two words][]['quoted' \"too\"][$HOME]");
}

TEST(RunCaptured, ReportsWhyAProgramFailed) {
  ScopedTempDir temp("plain");
  const fs::path plain = temp.path() / "plain";
  std::ofstream(plain) << "not a program\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::string wantError;
  };
  const Case cases[] = {
      {"/bin/sh", {"-c", "echo partial; exit 3"}, "/bin/sh: exit status 3"},
      {"/bin/sh", {"-c", "kill -TERM $$"}, "/bin/sh: killed by signal 15"},
      {"/nonexistent/powershell", {}, "start /nonexistent/powershell: no such file or directory"},
      {plain.string(), {}, "start " + plain.string() + ": permission denied"},
  };
  for (const Case& c : cases) {
    auto got = runCaptured(c.program, c.arguments, 5s);
    ASSERT_FALSE(got.has_value()) << c.program;
    EXPECT_EQ(got.error().message(), c.wantError);
  }
}

TEST(RunCaptured, KillsAHungProgramAndWhatItStartedAtTheLimit) {
  ScopedTempDir temp("hang");
  const fs::path marker = temp.path() / "marker";
  // The background sleeper keeps the output pipe open; killing only the
  // shell would leave the reader waiting for it.
  std::string script = "echo started; (sleep 2; touch " + marker.string() + ") & sleep 30";
  auto started = Clock::now();
  auto got = shell(script, 500ms);
  auto took = Clock::now() - started;
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrorKind::timedOut));
  EXPECT_EQ(got.error().message(), "/bin/sh: killed after 500ms");
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 2s) << "the limit holds";
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(fs::exists(marker)) << "the program's own child was killed too";
}

TEST(RunCaptured, KillsAProgramThatNeverStopsPrinting) {
  auto started = Clock::now();
  auto got = shell("yes", 300ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrorKind::timedOut));
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST(RunCaptured, TheChildStartsWithDefaultSignalHandling) {
  // A process may block signals for its own shutdown handling; a tool it
  // runs must not inherit that, or a kill by signal would not stop it.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  auto got = shell("kill -TERM $$; sleep 5; echo survived", 3s);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "/bin/sh: killed by signal 15");
}

class PathSearch : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"a", "b", "c"}) fs::create_directories(dir_ / sub);
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override { fs::current_path(previous_); }
  void tool(const fs::path& path, bool executable = true) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string at(const char* sub) const { return (dir_ / sub).string(); }

  fs::path previous_;
  ScopedTempDir temp_{"path"};
  const fs::path dir_ = temp_.path();
};

TEST_F(PathSearch, FindsOnlyExecutableFilesInAbsoluteFolders) {
  tool(dir_ / "tool");  // in the working directory
  tool(dir_ / "a" / "tool", false);
  fs::create_directories(dir_ / "b" / "tool");  // a folder of that name
  tool(dir_ / "c" / "tool");

  struct Case {
    std::string path;
    std::string want;  // empty: not found
  };
  const Case cases[] = {
      {at("a") + ":" + at("b") + ":" + at("c"), at("c") + "/tool"},
      {at("c") + "/:" + at("a"), at("c") + "/tool"},
      {":.:" + at("a"), ""},  // empty and relative entries name the working directory
      {"a:../" + dir_.filename().string() + "/c", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = lookPathIn("tool", c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.path << " gave " << *got;
      EXPECT_TRUE(got.error().is(ErrorKind::notFound));
      EXPECT_EQ(got.error().message(), "tool: executable file not found in the search path");
    } else {
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
}

TEST(LookPath, FindsTheShell) {
  auto got = lookPath("sh");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->starts_with("/")) << *got;
}

}  // namespace
}  // namespace korvel
