/*
 * Covers the path from printed text to cached reading: number parsing, output parsing, one live
 * query and the cache. The parsing tests and the first cache test use fixed input, the latter with
 * a clock and a query of its own. The remaining tests run on whatever sensors the machine has, so
 * they accept a reading or none.
 */
#include "telemetry/temperature.h"

#include <gtest/gtest.h>

#include <cmath>

#include "telemetry/system_metrics.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(ParseFloat, TakesOnlyAWholeNumberWithAPoint) {
  struct Case {
    const char* text;
    std::optional<double> want;  // nothing: a syntax error
  };
  const double inf = std::numeric_limits<double>::infinity();
  // "--1" and "+-1" fail because one sign is taken off and the rest must then start with a digit
  // or the point. "0x10" stops at the x after reading 0. "1e400" is well formed but too large for
  // a double, so it fails as out of range.
  const Case cases[] = {
      {"47.25", 47.25},   {"-3", -3},        {"+3.5", 3.5},  {".5", 0.5},    {"5.", 5},     {"1e2", 100},
      {"-1.5E-1", -0.15}, {"Infinity", inf}, {"-inf", -inf}, {"+INF", inf},  {"47,25", {}}, {"", {}},
      {"-", {}},          {" 1", {}},        {"1 ", {}},     {"1\r", {}},    {"0x10", {}},  {"--1", {}},
      {"+-1", {}},        {"abc", {}},       {"1e", {}},     {"47.25°", {}}, {"1e400", {}},
  };
  for (const Case& c : cases) {
    auto got = parseFloat(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text << " gave " << *got;
    }
  }
  // Kept out of the table because NaN never equals itself, so EXPECT_EQ could not check it.
  for (const char* nan : {"NaN", "nan", "-NAN"}) {
    auto got = parseFloat(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
  EXPECT_EQ(parseFloat("47,25").error().message(), "parse number \"47,25\": invalid syntax");
}

// Only the first line counts: "51.5" followed by "38" gives 51.5, and a warning printed ahead of
// the number makes the parse fail. Blank output fails with the message the caller supplied.
TEST(ParseTemperatureOutput, TrimsThenParsesTheFirstLine) {
  const std::string none = "no supported Windows temperature sensor found";
  struct Case {
    const char* output;
    std::optional<double> want;
    const char* wantError;  // when want is empty
  };
  const Case cases[] = {
      {"47.25\r\n", 47.25, nullptr},
      {"  \t47.25 \n", 47.25, nullptr},
      {"51.5\n38\n", 51.5, nullptr},
      {"", {}, "no supported Windows temperature sensor found"},
      {" \r\n\t ", {}, "no supported Windows temperature sensor found"},
      {"47,25\r\n", {}, "parse number \"47,25\": invalid syntax"},
      {"51.5\r\n38", {}, "parse number \"51.5\\r\": invalid syntax"},  // a CR inside is not trimmed
      {"warning: x\n50", {}, "parse number \"warning: x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto got = parseTemperatureOutput(c.output, none);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.output << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.output;
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
  auto nan = parseTemperatureOutput("NaN\n", none);
  ASSERT_TRUE(nan.has_value()) << "NaN parses and is left to the range test";
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ReadTemperatureCelsius, EndsWithinItsLimitWithAReadingOrAReason) {
  auto started = Clock::now();
  auto got = readTemperatureCelsius();
  auto took = Clock::now() - started;
  // The 2 seconds on top leave room for starting and ending the query around its own limit.
  EXPECT_LT(took, temperatureQueryLimit + 2s);
  if (got) {
    EXPECT_FALSE(std::isnan(*got));
  } else {
    EXPECT_FALSE(got.error().message().empty());
  }
}

// What a machine without a sensor answers (an empty query output on
// Windows, no hwmon or thermal zone on Linux) becomes no reading, and stays
// none while the attempt is reused.
TEST(CachedTemperature, AMachineWithoutASensorGivesNoReading) {
  const std::string none = "no supported temperature sensor found";
  for (const char* output : {"", "\r\n", " \t\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(output));
    TemperatureSample sample;
    Clock::time_point now = Clock::time_point() + 1000h;
    int queries = 0;
    auto read = [&] {
      ++queries;
      return parseTemperatureOutput(output, none);
    };
    // Captures `now` by reference, so adding to `now` moves the clock the cache sees.
    auto clock = [&] { return now; };
    EXPECT_EQ(cachedTemperatureFrom(sample, clock, read), std::nullopt);
    now += 30s;
    EXPECT_EQ(cachedTemperatureFrom(sample, clock, read), std::nullopt);
    // The second call, 30 seconds later, must not query again: a failed attempt is remembered just
    // as a reading would be.
    EXPECT_EQ(queries, 1);
  }
}

TEST(CachedTemperature, ThisMachineGivesAPlausibleReadingOrNone) {
  // Neither this machine nor Wine has a sensor to offer; where one exists
  // the reading must at least be believable.
  auto got = cachedTemperature();
  if (got) {
    EXPECT_GE(*got, lowestPlausibleCelsius);
    EXPECT_LE(*got, highestPlausibleCelsius);
  }
  // Two empty results compare equal, so this also holds on a machine without a sensor.
  EXPECT_EQ(cachedTemperature(), got) << "the second call within a minute reuses the first";
}

}  // namespace
}  // namespace korvel
