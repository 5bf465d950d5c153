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

// Past 2562047h47m16.854775807s a duration does not fit 64 bits of
// nanoseconds: each way there (digits, a number times its unit, the sum of
// the parts, a fraction) is refused, whatever the wrapped value would be.
TEST(Duration, RejectsWhatOverflowsInsteadOfWrapping) {
  for (const char* text : {
           "18446744073709551617ns",      // the number alone: 2^64 + 1
           "99999999999999999999999s",    // the number alone, far beyond
           "9999999999999h",              // the number times its unit
           "2562048h",                    // just beyond
           "5124096h",                    // wraps to about 25 minutes
           "18446744073710ms",            // wraps to 448384ns
           "-5124096h",                   // negative: the same magnitude
           "2562047h47m17s",              // each part fits, the sum does not
           "9223372036854775807ns1ns",    // the sum, by one nanosecond
           "1ns9223372036854775807ns",    // the same the other way round
           "2562047.9999999999999999h",   // the fraction carries it over
           "2562047h0.9999999999999999h"  // the fraction in the second part
       }) {
    auto parsed = parseDuration(text);
    EXPECT_FALSE(parsed.has_value()) << text << " read as " << parsed->count() << "ns";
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
