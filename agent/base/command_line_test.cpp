#include "base/command_line.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(WindowsCommandLineTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{"C:\\Korvel\\agent.exe"}, "C:\\Korvel\\agent.exe"},
      {{"C:\\Program Files\\agent.exe", "x"}, "\"C:\\Program Files\\agent.exe\" x"},
      {{""}, "\"\""},
      // The program name is read without escapes: its backslashes stay single.
      {{"C:\\a b\\", "x"}, "\"C:\\a b\\\" x"},
      {{"p", ""}, "p \"\""},
      {{"p", "a b"}, "p \"a b\""},
      {{"p", "a\"b"}, "p \"a\\\"b\""},
      {{"p", "a\\\\\"b"}, "p \"a\\\\\\\\\\\"b\""},
      {{"p", "C:\\dir\\"}, "p C:\\dir\\"},
      {{"p", "C:\\my dir\\"}, "p \"C:\\my dir\\\\\""},
      {{"p", "a\\b c"}, "p \"a\\b c\""},
      {{"p", "tab\there"}, "p \"tab\there\""},
      {{"p", "line\nbreak"}, "p \"line\nbreak\""},
      {{"p", "na\xc3\xafve"}, "p na\xc3\xafve"},
      {{"p", "-apply-update", "C:\\x y\\agent.exe", "-wait-pid", "42"},
       "p -apply-update \"C:\\x y\\agent.exe\" -wait-pid 42"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsCommandLine(c.arguments), c.line);
}

}  // namespace
}  // namespace korvel
