/*
 * Exercises the log file against a real temporary folder, reading the files back after each write.
 * The tests cover where the log is placed, appending, folder creation and rollover, and finally
 * the path from logLine through the installed sink into the file.
 */
#include "base/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "base/path.h"
#include "base/temp_dir_testing.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public testing::Test {
 protected:
  std::string at(const std::string& name) const { return dir_.at(name); }
  // An unreadable file yields "<missing>", so absence can be compared like any content.
  std::string content(const std::string& name) const { return readFile(at(name)).value_or("<missing>"); }
  ScopedTempDir dir_{"logfile"};
};

TEST(LogFilePath, BesideTheStateFile) {
  EXPECT_EQ(logFilePath("agent.json"), "agent.log");
  EXPECT_EQ(logFilePath(joinPath(joinPath("x", "Korvel"), "agent.json")),
            joinPath(joinPath("x", "Korvel"), "agent.log"));
}

TEST_F(LogFileTest, AppendsToAnExistingLogAndCreatesTheFolder) {
  ASSERT_TRUE(makeDirs(dir_.path().string()).has_value());
  ASSERT_TRUE(writeFile(at("agent.log"), "from an earlier run\n").has_value());
  LogFile log(at("agent.log"));
  ASSERT_TRUE(log.write("one\n").has_value());
  ASSERT_TRUE(log.write("two\n").has_value());
  EXPECT_EQ(content("agent.log"), "from an earlier run\none\ntwo\n");

  LogFile nested(at("new/folder/agent.log"));
  ASSERT_TRUE(nested.write("first\n").has_value());
  EXPECT_EQ(content("new/folder/agent.log"), "first\n");
}

// The limit is a cap: a line that would take the file past it starts a new
// file, and the previous one (only one) is kept as ".1".
TEST_F(LogFileTest, RollsOverOnceBeforeTheLimitIsPassed) {
  struct Step {
    std::string line;
    std::string current;
    std::string previous;
  };
  // With a limit of 10, "bbbb" and its line feed bring the file to exactly 10 bytes and stay. "c"
  // would make 12, so the file moves to ".1" first.
  const Step steps[] = {
      {"aaaa\n", "aaaa\n", "<missing>"},
      {"bbbb\n", "aaaa\nbbbb\n", "<missing>"},  // exactly at the limit of 10
      {"c\n", "c\n", "aaaa\nbbbb\n"},
      {"dddddd\n", "c\ndddddd\n", "aaaa\nbbbb\n"},
      {"e\n", "e\n", "c\ndddddd\n"},  // the older ".1" is replaced
      {"a line longer than the limit\n", "a line longer than the limit\n", "e\n"},
      {"f\n", "f\n", "a line longer than the limit\n"},
  };
  LogFile log(at("agent.log"), 10);
  for (const Step& step : steps) {
    ASSERT_TRUE(log.write(step.line).has_value()) << step.line;
    EXPECT_EQ(content("agent.log"), step.current) << "after " << step.line;
    EXPECT_EQ(content("agent.log.1"), step.previous) << "after " << step.line;
  }
}

// The 10 bytes already there plus 5 new ones exceed 12, which is noticed only because opening
// reads the existing size.
TEST_F(LogFileTest, ALogReopenedNearTheLimitRollsOverAtOnce) {
  ASSERT_TRUE(makeDirs(dir_.path().string()).has_value());
  ASSERT_TRUE(writeFile(at("agent.log"), "123456789\n").has_value());
  LogFile log(at("agent.log"), 12);
  ASSERT_TRUE(log.write("next\n").has_value());
  EXPECT_EQ(content("agent.log"), "next\n");
  EXPECT_EQ(content("agent.log.1"), "123456789\n");
}

TEST_F(LogFileTest, TheLogSinkReceivesFormattedLines) {
  LogFile file(at("agent.log"));
  setLogSink([&file](std::string_view line) { (void)file.write(line); });
  logLine("Korvel Agent service started");
  // The sink holds a reference to the local file, so it must be removed before the test returns.
  setLogSink({});
  // Only the ending is compared, because the time stamp in front varies.
  EXPECT_TRUE(content("agent.log").ends_with(" Korvel Agent service started\n")) << content("agent.log");
}

}  // namespace
}  // namespace korvel
