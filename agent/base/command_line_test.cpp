#include "base/command_line.h"

#include <gtest/gtest.h>

#include "base/command_line_cases.h"

namespace korvel {
namespace {

// Every line splits into its arguments; the lines the agent's quoting
// writes come back from those arguments unchanged.
TEST(WindowsCommandLineTest, QuotingAndSplittingAreInverses) {
  for (const auto& c : windowsCommandLineCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(splitWindowsCommandLine(c.line), c.arguments);
    if (c.quotedThisWay) {
      EXPECT_EQ(windowsCommandLine(c.arguments), c.line);
    }
  }
}

// Whatever the quoting writes splits back, also for arguments that need
// every rule at once.
TEST(WindowsCommandLineTest, QuotedArgumentsSplitBackUnchanged) {
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\Program Files\\Korvel\\agent.exe", "-name", "web 01"},
      {"p", "", "a\"b", "\"", "\\", "\\\\", "x\\", "x y\\", "x y\\\\", "\\\"", "a\\\\\"b", "tab\there", "\"\"",
       "a \"\" b"},
      {"C:\\a\\agent.exe.update", "-apply-update", "C:\\Program Files\\Korvel\\agent.exe", "-wait-pid", "4242"},
  };
  for (const auto& arguments : cases) {
    EXPECT_EQ(splitWindowsCommandLine(windowsCommandLine(arguments)), arguments) << windowsCommandLine(arguments);
  }
}

}  // namespace
}  // namespace korvel
