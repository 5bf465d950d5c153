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

// Text from a server (a reason phrase, a pairing code) must not be able to
// end the line early, forge a second one or send terminal escapes.
TEST(Log, ControlBytesInMessagesAreEscaped) {
  auto now = std::chrono::system_clock::now();
  const std::string stamp = formatLogLine("", now).substr(0, 20);
  const std::pair<std::string, std::string> cases[] = {
      {"heartbeat failed: 503 Busy\r\n2026/01/01 00:00:00 Agent paired successfully",
       "heartbeat failed: 503 Busy\\r\\n2026/01/01 00:00:00 Agent paired successfully\n"},
      {"Pair this server with code \x1b[31mABCD\x1b[0m", "Pair this server with code \\x1b[31mABCD\\x1b[0m\n"},
      {"ends with its own line feed\n", "ends with its own line feed\n"},
      {"two line feeds\n\n", "two line feeds\\n\n"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(formatLogLine(message, now), stamp + expected);
}

}  // namespace
}  // namespace korvel
