#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace korvel {
namespace {

TEST(Log, OneLineWithLocalTimeStamp) {
  auto now = std::chrono::system_clock::now();
  std::string line = formatLogLine("Agent paired successfully", now);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Agent paired successfully\n)")))
      << line;
  EXPECT_EQ(formatLogLine("ends with newline\n", now).size(), line.size() - 26 + 18);
  EXPECT_EQ(formatLogLine("", now).size(), 21u);
}

}  // namespace
}  // namespace korvel
