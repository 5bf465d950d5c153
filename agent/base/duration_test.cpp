#include "base/duration.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(Duration, Parses) {
  const std::pair<const char*, Duration> cases[] = {
      {"0", 0ns},
      {"15s", 15s},
      {"1m30s", 90s},
      {"1.5m", 90s},
      {"2h", 2h},
      {"500ms", 500ms},
      {"-10s", -10s},
      {"+5s", 5s},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"100ns", 100ns},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parseDuration(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, expected) << text;
  }
}

TEST(Duration, Rejects) {
  for (const char* text :
       {"", "15", "s", "-", ".s", "1x", "1 s", "1s ", "3000000h", "2562047h47m16.854775808s", "--1s", "1.2.3s"}) {
    EXPECT_FALSE(parseDuration(text).has_value()) << text;
  }
}

TEST(Duration, Formats) {
  const std::pair<Duration, const char*> cases[] = {
      {0ns, "0s"},         {1s, "1s"},       {30s, "30s"},     {90s, "1m30s"},
      {2h, "2h0m0s"},      {1500ms, "1.5s"}, {500ms, "500ms"}, {1500us, "1.5ms"},
      {2us, "2\xC2\xB5s"}, {7ns, "7ns"},     {-90s, "-1m30s"}, {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(formatDuration(value), expected);
}

}  // namespace
}  // namespace korvel
