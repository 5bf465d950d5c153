#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <regex>

#include "base/text.h"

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

// Every code point of every range a terminal acts on, one at a time between
// letters: C0 controls, DEL, C1 controls, the line and paragraph separators,
// the byte-order mark and the bidirectional controls come out as escapes,
// and the neighbours of each range come out as themselves (a range that
// grew or shrank by one shows).
TEST(Log, EveryControlRangeIsEscapedAndItsNeighboursAreNot) {
  struct Range {
    const char* name;
    char32_t first, last;
    bool escaped;
  };
  const Range ranges[] = {
      {"C0 controls", 0x00, 0x1F, true},
      {"DEL", 0x7F, 0x7F, true},
      {"C1 controls", 0x80, 0x9F, true},
      {"line and paragraph separators", 0x2028, 0x2029, true},
      {"byte-order mark", 0xFEFF, 0xFEFF, true},
      {"Arabic letter mark", 0x061C, 0x061C, true},
      {"left-to-right and right-to-left marks", 0x200E, 0x200F, true},
      {"embeddings, pop and overrides", 0x202A, 0x202E, true},
      {"isolates", 0x2066, 0x2069, true},
      {"space to tilde", 0x20, 0x7E, false},
      {"no-break space", 0xA0, 0xA0, false},
      {"before the Arabic letter mark", 0x061B, 0x061B, false},
      {"after the Arabic letter mark", 0x061D, 0x061D, false},
      {"zero-width joiner", 0x200D, 0x200D, false},
      {"hyphen", 0x2010, 0x2010, false},
      {"narrow no-break space", 0x202F, 0x202F, false},
      {"invisible plus", 0x2064, 0x2064, false},
      {"after the isolates", 0x206A, 0x206A, false},
      {"beyond the basic plane", 0x1F600, 0x1F600, false},
  };
  auto now = std::chrono::system_clock::now();
  const std::string stamp = formatLogLine("", now).substr(0, 20);
  for (const Range& range : ranges) {
    SCOPED_TRACE(range.name);
    for (char32_t c = range.first; c <= range.last; ++c) {
      std::string raw;
      appendUtf8(raw, c);
      std::string shown = raw;
      if (range.escaped) {
        char buf[16];
        const char* named = nullptr;
        switch (c) {
          case '\a': named = "\\a"; break;
          case '\b': named = "\\b"; break;
          case '\t': named = "\\t"; break;
          case '\n': named = "\\n"; break;
          case '\v': named = "\\v"; break;
          case '\f': named = "\\f"; break;
          case '\r': named = "\\r"; break;
          default: break;
        }
        if (named != nullptr) {
          shown = named;
        } else {
          std::snprintf(buf, sizeof buf, c < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c));
          shown = buf;
        }
      }
      EXPECT_EQ(formatLogLine("a" + raw + "z", now), stamp + "a" + shown + "z\n") << std::hex << "U+" << unsigned(c);
    }
  }
}

// Bytes that are not UTF-8 are shown one by one as \x escapes: lone
// continuation and lead bytes, bytes never used, overlong forms, encoded
// surrogates, code points beyond U+10FFFF and a sequence cut short.
TEST(Log, InvalidUtf8IsEscapedByteByByte) {
  auto now = std::chrono::system_clock::now();
  const std::string stamp = formatLogLine("", now).substr(0, 20);
  for (int b = 0x80; b <= 0xFF; ++b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", b);
    EXPECT_EQ(formatLogLine(std::string("a") + static_cast<char>(b) + "z", now), stamp + "a" + buf + "z\n") << b;
  }
  const std::pair<std::string, std::string> cases[] = {
      {"\xC0\x8A", "\\xc0\\x8a"},                    // an overlong line feed
      {"\xE0\x80\x8D", "\\xe0\\x80\\x8d"},           // an overlong carriage return
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"\xE2\x80", "\\xe2\\x80"},                    // cut short
      {"\xE2\x80\xAE", "\\u202e"},                   // the right-to-left override, whole
  };
  for (const auto& [raw, shown] : cases) {
    EXPECT_EQ(formatLogLine("a" + raw + "z", now), stamp + "a" + shown + "z\n") << quote(raw);
  }
}

}  // namespace
}  // namespace korvel
