#include "update/launch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "base/platform.h"
#include "update/testdata/argv_report.h"
#include "update/update.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The child must sit outside our process group and session (so a Ctrl+C at
// our terminal does not reach it), must not be our child (so it outlives us
// without a zombie), and must have the null device as standard streams.
TEST(LaunchPosixTest, ChildIsDetachedWithNullStreams) {
  fs::path dir = fs::temp_directory_path() / ("korvel-launch-posix-" + std::to_string(processId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string out = (dir / "out").string();

  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.arguments = {"sh", "-c",
                    "set -- $(cat /proc/$$/stat); "
                    "( echo \"$4 $5 $6\"; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 ) > \"$0.part\" && "
                    "mv \"$0.part\" \"$0\"",
                    out};
  ASSERT_TRUE(startDetachedProcess(spec).has_value());

  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!pathExists(out) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto text = readFile(out);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  std::istringstream in(*text);
  long long parent = 0, group = 0, session = 0;
  in >> parent >> group >> session;
  EXPECT_NE(parent, static_cast<long long>(getpid()));
  EXPECT_NE(group, static_cast<long long>(getpgrp()));
  EXPECT_NE(session, static_cast<long long>(getsid(0)));
  std::string stream;
  for (int fd = 0; fd < 3; ++fd) {
    in >> stream;
    EXPECT_EQ(stream, "/dev/null") << "descriptor " << fd;
  }
  fs::remove_all(dir);
}

TEST(LaunchPosixTest, EnvironmentNamesAreCaseSensitive) {
  EXPECT_TRUE(sameEnvironmentName("KORVEL_UPDATE_ARGS", "KORVEL_UPDATE_ARGS"));
  EXPECT_FALSE(sameEnvironmentName("korvel_update_args", "KORVEL_UPDATE_ARGS"));
  auto updated = withEnvironmentEntry({"korvel_update_args=x"}, "KORVEL_UPDATE_ARGS", "[]");
  EXPECT_EQ(updated, (std::vector<std::string>{"korvel_update_args=x", "KORVEL_UPDATE_ARGS=[]"}));
}

TEST(LaunchPosixTest, OwnArgumentsAreReadBack) {
  auto arguments = processArguments();
  ASSERT_TRUE(arguments.has_value()) << arguments.error().message();
  ASSERT_FALSE(arguments->empty());
  EXPECT_EQ(fs::path((*arguments)[0]).filename(), "launch_posix_test");
}

// Standard error goes to the log, appended; a log past its cap is first
// moved aside to ".1", replacing an older one. Done in a child, since it
// changes the process's own standard error.
TEST(LaunchPosixTest, StandardErrorIsAppendedToACappedLog) {
  fs::path dir = fs::temp_directory_path() / ("korvel-stderr-log-" + std::to_string(processId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string log = (dir / "update.log").string();
  auto appendInChild = [&log](const char* line) {
    pid_t child = ::fork();
    if (child == 0) {
      if (!appendStandardErrorTo(log, 16)) _exit(1);
      std::fputs(line, stderr);
      std::fflush(stderr);
      _exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  struct Step {
    const char* line;
    std::string log, rolled;
  } steps[] = {
      {"first\n", "first\n", ""},
      {"second\n", "first\nsecond\n", ""},                  // 13 bytes: under the cap
      {"third line\n", "first\nsecond\nthird line\n", ""},  // the cap is judged before writing
      {"fourth\n", "fourth\n", "first\nsecond\nthird line\n"},
  };
  for (const auto& step : steps) {
    ASSERT_EQ(appendInChild(step.line), 0) << step.line;
    EXPECT_EQ(readFile(log).value_or(""), step.log) << step.line;
    EXPECT_EQ(readFile(log + ".1").value_or(""), step.rolled) << step.line;
  }
  fs::remove_all(dir);
}

// Arguments that are not text on this platform still reach the child whole.
TEST(LaunchPosixTest, ArgumentsThatAreNotTextArriveWhole) {
  fs::path dir = fs::temp_directory_path() / ("korvel-launch-bytes-" + std::to_string(processId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string program = testing_support::argvReportProgram();
  ASSERT_FALSE(program.empty());
  const std::string report = (dir / "report.json").string();
  ProcessSpec spec;
  spec.program = program;
  spec.arguments = {program, "-state", "/var/lib/k\xe9rvel\xff/agent.json", "plain"};
  spec.environment = withEnvironmentEntry(environment(), "KORVEL_REPORT_FILE", report);
  ASSERT_TRUE(startDetachedProcess(spec).has_value());
  auto got = testing_support::waitForReport(report);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(decodeUpdateArguments(got->argsEncoded), spec.arguments);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel
