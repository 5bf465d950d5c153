#include "base/base64.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(Base64, EncodesTheStandardVectors) {
  // RFC 4648's test vectors.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"user:p\xc3\xa4ss", "dXNlcjpww6Rzcw=="},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(encodeBase64(bytes), text);
    EXPECT_EQ(decodeBase64(text), bytes) << text;
  }
}

TEST(Base64, EveryByteComesBack) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  for (size_t length = 0; length <= bytes.size(); length += 37) {
    const std::string part = bytes.substr(bytes.size() - length);
    EXPECT_EQ(decodeBase64(encodeBase64(part)), part) << length;
  }
}

TEST(Base64, RefusesWhatIsNotPaddedBase64) {
  const std::string_view cases[] = {
      "QQ=",       // not a multiple of four
      "!!!!",      // outside the alphabet
      "Zm9v\n",    // line breaks are not skipped
      "A===",      // at most two padding characters
      "QQ=A",      // padding only at the end
      "QQ==QQ==",  // padding only in the last group
      "Zm-_",      // the URL-safe alphabet is another one
  };
  for (std::string_view text : cases) EXPECT_EQ(decodeBase64(text), std::nullopt) << text;
  // The unused bits of a padded group are not judged.
  EXPECT_EQ(decodeBase64("QR=="), "A");
}

}  // namespace
}  // namespace korvel
