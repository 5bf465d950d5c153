/*
 * Pins down the exact text the JSON writer produces. The string and number tests compare tables of
 * inputs with expected output through the small helpers escaped() and number(), and a randomised
 * test parses numbers back. The remaining tests drive JsonWriter through whole documents to check
 * integers, separators and how a failure is kept.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace korvel {
namespace {

// ---------------------------------------------------------------------------
// Writer

std::string escaped(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

TEST(JsonWriterTest, EscapesStrings) {
  struct Case {
    // A std::string and not a C string, so that the case with an embedded null keeps all three
    // bytes.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\Users", R"("C:\\Users")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x1f\x0b", R"("\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"/ and ' stay", R"("/ and ' stay")"},
      {"\u00e9t\u00e9 \u20ac \U0001F600", "\"\u00e9t\u00e9 \u20ac \U0001F600\""},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},                    // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.in), c.want) << testing::PrintToString(c.in);
}

std::string number(double value) {
  std::string out;
  auto written = json::appendNumber(out, value);
  EXPECT_TRUE(written.has_value()) << value;
  return out;
}

// 1e-6 and 1e-7, like 1e20 and 1e21, stand on either side of the switch to exponent form.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already rounded to
// the even neighbour ending in 992.
TEST(JsonWriterTest, WritesShortestNumbers) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {37.0, "37"},
      {-37.0, "-37"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {12.3, "12.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {0.000123, "0.000123"},
      {1e-7, "1e-7"},
      {-1.2345e-7, "-1.2345e-7"},
      {1e20, "100000000000000000000"},
      {9.99e20, "999000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) EXPECT_EQ(number(c.in), c.want);
}

TEST(JsonWriterTest, NumbersReadBackExactly) {
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937_64 random(7);
  std::uniform_int_distribution<uint64_t> bits;
  for (int i = 0; i < 2000; ++i) {
    // Random bit patterns spread over the whole exponent range, including very small and very
    // large magnitudes that a uniform range of doubles would hardly reach.
    uint64_t raw = bits(random);
    double value;
    static_assert(sizeof value == sizeof raw);
    std::memcpy(&value, &raw, sizeof value);
    // Patterns with all exponent bits set are infinities or NaN, which appendNumber refuses.
    if (!std::isfinite(value)) continue;
    std::string text = number(value);
    double back = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    // The parse must consume the whole text; a valid prefix followed by stray characters would
    // otherwise pass.
    ASSERT_EQ(end, text.data() + text.size()) << text;
    ASSERT_EQ(back, value) << text;
    ASSERT_EQ(text.find('E'), std::string::npos) << text;
    // Exponents carry no leading zero, so a zero right after the sign would mean padding.
    ASSERT_EQ(text.find("e+0"), std::string::npos) << text;
    ASSERT_EQ(text.find("e-0"), std::string::npos) << text;
  }
}

TEST(JsonWriterTest, NonFiniteNumbersFail) {
  for (double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    std::string out = "kept";
    auto written = json::appendNumber(out, value);
    ASSERT_FALSE(written.has_value());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(written.error().message().rfind("json: unsupported value: ", 0), 0u) << written.error().message();
    EXPECT_EQ(out, "kept");

    std::string doc;
    json::JsonWriter w(doc);
    w.beginArray();
    w.number(1);
    w.number(value);
    // A good number after the bad one: status() must still report the failure.
    w.number(2);
    w.endArray();
    EXPECT_FALSE(w.status().has_value()) << doc;
  }
}

TEST(JsonWriterTest, WritesIntegersExactly) {
  std::string out;
  json::JsonWriter w(out);
  w.beginArray();
  w.integer(std::numeric_limits<int64_t>::min());
  w.integer(std::numeric_limits<int64_t>::max());
  w.integer(0);
  // This value exceeds the signed range and has more digits than a double keeps, so a detour
  // through either would change it.
  w.unsignedInteger(std::numeric_limits<uint64_t>::max());
  w.endArray();
  EXPECT_EQ(out, "[-9223372036854775808,9223372036854775807,0,18446744073709551615]");
}

TEST(JsonWriterTest, PlacesSeparatorsCompactly) {
  // Starts non-empty to show that the writer appends and puts no comma before its first token.
  std::string out = "prefix:";
  json::JsonWriter w(out);
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.integer(1);
  w.beginObject();
  w.key("b");
  w.null();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.string("s");
  w.endArray();
  w.key("c");
  w.boolean(true);
  w.key("d");
  w.beginObject();
  w.endObject();
  w.key("e");
  w.boolean(false);
  w.endObject();
  EXPECT_TRUE(w.status().has_value());
  EXPECT_EQ(out, R"(prefix:{"a":[1,{"b":null},[],"s"],"c":true,"d":{},"e":false})");
}

}  // namespace
}  // namespace korvel
