#include "base/text.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n code \n", "code"},
      {"\xC2\xA0"
       "ab\xE3\x80\x80",
       "ab"},  // no-break space, ideographic space
      {"\xE2\x80\xA8"
       "a b"
       "\xE2\x80\x89",
       "a b"},                                     // line separator, thin space
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // letters are kept
      {" \xFF ", "\xFF"},                          // invalid bytes are not blanks
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(trimSpace(input), expected) << input;
  EXPECT_TRUE(isBlank(" \t\xC2\x85"));
  EXPECT_FALSE(isBlank(" x "));
}

TEST(Text, QuotesWithBackslashEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"15", "\"15\""},
      {"C:\\Users\\op", "\"C:\\\\Users\\\\op\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\tb\nc\x01", "\"a\\tb\\nc\\x01\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xFF", "\"\\xff\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(quote(input), expected);
}

TEST(Text, EscapesControlsWithoutQuoting) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Post \"https://x\": C:\\dir", "Post \"https://x\": C:\\dir"},  // quotes and backslashes stay
      {"503 Busy\r\n2026/01/01 00:00:00 Agent paired", "503 Busy\\r\\n2026/01/01 00:00:00 Agent paired"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\a"},
      {"tab\there\x7f", "tab\\there\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\xC2\x9B"
       "31m",
       "\\u009b31m"},  // the C1 control sequence introducer
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
      {"bad \xFF\xC3", "bad \\xff\\xc3"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(escapeControls(input), expected) << quote(input);
}

}  // namespace
}  // namespace korvel
