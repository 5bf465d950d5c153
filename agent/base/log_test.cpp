#include "base/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace korvel {
namespace {

// The moment that reads as the given local date and time here.
std::chrono::system_clock::time_point localMoment(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // whatever holds on that day
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(Log, OneLineWithLocalTimeStamp) {
  auto now = std::chrono::system_clock::now();
  std::string line = formatLogLine("Agent paired successfully", now);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Agent paired successfully\n)")))
      << line;
  EXPECT_EQ(formatLogLine("ends with newline\n", now).size(), line.size() - 26 + 18);
  EXPECT_EQ(formatLogLine("", now).size(), 21u);
}

// Each field of the stamp is the local calendar's, for moments whose fields
// all differ from their neighbours' (a month or a day off by one, hours and
// minutes swapped, a two-digit year would all show).
TEST(Log, TheStampReadsTheLocalDateAndTimeOfTheMoment) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* stamp;
  };
  const Case cases[] = {
      {2026, 12, 15, 19, 45, 2, "2026/12/15 19:45:02 "},  {2027, 1, 1, 0, 0, 0, "2027/01/01 00:00:00 "},
      {2026, 12, 31, 23, 59, 59, "2026/12/31 23:59:59 "}, {2028, 2, 29, 7, 8, 9, "2028/02/29 07:08:09 "},
      {2031, 10, 9, 13, 14, 56, "2031/10/09 13:14:56 "},  {1999, 3, 4, 5, 6, 7, "1999/03/04 05:06:07 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    auto when = localMoment(c.year, c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(formatLogLine("x", when), std::string(c.stamp) + "x\n");
    // Within the second, the stamp stays.
    EXPECT_EQ(formatLogLine("x", when + std::chrono::milliseconds(999)), std::string(c.stamp) + "x\n");
  }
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
