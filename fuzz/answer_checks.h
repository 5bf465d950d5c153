#pragma once

// What every decoded JSON input must satisfy, whatever the record: the
// reader accepts exactly the texts a reference parser accepts (but for the
// few things it deliberately reads differently), and decoding is a pure
// function of the first value.

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_reader.h"

namespace korvel::fuzzing {

[[noreturn]] inline void violated(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %s %.*s\n", what, static_cast<int>(std::min<size_t>(detail.size(), 300)),
               detail.data());
  std::abort();
}

// nlohmann is the reference for well-formed JSON. The reader differs on
// purpose where it reads invalid UTF-8 and lone surrogate escapes as
// U+FFFD, accepts numbers beyond a double's range (failing only where one
// is decoded), refuses nesting past maxNestingDepth, and refuses the
// byte-order mark nlohmann skips; nlohmann also takes a NUL byte for the
// end of the text.
inline void checkAgainstReference(std::string_view text) {
  auto ours = json::parseStrict(text);
  std::string theirs;
  try {
    (void)nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    theirs = e.what();
  }
  if (ours && !theirs.empty()) {
    const bool deliberate = theirs.find("UTF-8") != std::string::npos ||
                            theirs.find("surrogate") != std::string::npos ||
                            theirs.find("number overflow") != std::string::npos;
    if (!deliberate) violated("reader accepts what the reference refuses:", theirs);
  }
  if (!ours && theirs.empty()) {
    const bool deliberate = ours.error().message() == "exceeded max depth" || text.starts_with("\xEF\xBB\xBF") ||
                            text.find('\0') != std::string_view::npos;
    if (!deliberate) violated("reader refuses what the reference accepts:", ours.error().message());
  }
}

// Decodes `text` as an answer into T and checks that a second decode, and a
// decode with more text behind the first value, give the same.
template <class T>
void checkAnswer(std::string_view text) {
  T first;
  auto decoded = fromJson(text, first);
  T again;
  auto decodedAgain = fromJson(text, again);
  if (decoded.has_value() != decodedAgain.has_value() || !(first == again)) violated("decoding is not repeatable");
  if (!decoded && decoded.error().message().size() > 200) {
    violated("error text grows with the input:", decoded.error().message());
  }
  if (decoded) {
    std::string longer(text);
    longer += " ]} trailing";
    T behind;
    auto decodedBehind = fromJson(longer, behind);
    if (!decodedBehind || !(behind == first)) violated("text behind the first value changed the answer");
  }
  checkAgainstReference(text);
}

}  // namespace korvel::fuzzing
