#pragma once

// What every decoded JSON input must satisfy, whatever the record: the
// reader accepts exactly the texts a reference parser accepts (but for the
// few things it deliberately reads differently) and reads the same values
// from them, its nesting and number range guards hold, and decoding is a
// pure function of the first value.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"

namespace korvel::fuzzing {

[[noreturn]] inline void violated(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %s %.*s\n", what, static_cast<int>(std::min<size_t>(detail.size(), 300)),
               detail.data());
  std::abort();
}

// The deepest nesting of containers in `text`, brackets inside strings not
// counted; for a text that is well-formed up to where its nesting is judged.
inline size_t nestingDepth(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// A number as the events below show it: its value, "inf" beyond a
// double's range (the sign and the spelling of zero left aside).
inline std::string numberEvent(double value) {
  if (std::isinf(value)) return "n:inf";
  if (value == 0) return "n:0";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "n:%.17g", value);
  return buffer;
}

// A document's values in order, as the reader reads them: "{", "k:<key>",
// "s:<string>", "n:<number>", "true", "null", "]" and so on. Each number's
// range is checked against strtod on the way: beyond a double's range is
// exactly what strtod reads as an infinity.
inline std::vector<std::string> readerEvents(const json::Value& root) {
  std::vector<std::string> events;
  struct Open {
    json::Value::Iterator at;
    json::Value::Iterator end;
    bool object;
  };
  std::vector<Open> open;
  auto visit = [&](const json::Value& v) {
    if (!open.empty() && open.back().object) events.push_back("k:" + std::string(v.key()));
    switch (v.kind()) {
      case json::Kind::null: events.emplace_back("null"); break;
      case json::Kind::boolean: events.emplace_back(v.boolean() ? "true" : "false"); break;
      case json::Kind::string: events.push_back("s:" + std::string(v.text())); break;
      case json::Kind::number: {
        const std::string literal(v.text());
        const double reference = std::strtod(literal.c_str(), nullptr);
        if (v.outOfRange() != std::isinf(reference)) violated("a number's range is misjudged:", literal);
        events.push_back(numberEvent(v.outOfRange() ? HUGE_VAL : v.number()));
        break;
      }
      case json::Kind::array:
      case json::Kind::object: {
        const bool object = v.kind() == json::Kind::object;
        events.emplace_back(object ? "{" : "[");
        auto children = v.children();
        open.push_back({children.begin(), children.end(), object});
        break;
      }
    }
  };
  // A container is stepped past only once it was read to its end, which
  // the document remembers: the walk reads the text once, however deep.
  visit(root);
  while (!open.empty()) {
    if (open.back().at == open.back().end) {
      events.emplace_back(open.back().object ? "}" : "]");
      open.pop_back();
      if (!open.empty()) ++open.back().at;
      continue;
    }
    const json::Value child = *open.back().at;
    const bool container = child.kind() == json::Kind::array || child.kind() == json::Kind::object;
    visit(child);
    if (!container) ++open.back().at;
  }
  return events;
}

// The same events from the reference parser, and its error when it refuses.
struct ReferenceEvents {
  using json = nlohmann::json;
  std::vector<std::string> events;
  std::string error;

  bool null() { return add("null"); }
  bool boolean(bool value) { return add(value ? "true" : "false"); }
  bool number_integer(json::number_integer_t value) { return add(numberEvent(static_cast<double>(value))); }
  bool number_unsigned(json::number_unsigned_t value) { return add(numberEvent(static_cast<double>(value))); }
  bool number_float(json::number_float_t value, const json::string_t&) { return add(numberEvent(value)); }
  bool string(json::string_t& value) { return add("s:" + value); }
  bool binary(json::binary_t&) { return add("binary"); }
  bool start_object(std::size_t) { return add("{"); }
  bool key(json::string_t& value) { return add("k:" + value); }
  bool end_object() { return add("}"); }
  bool start_array(std::size_t) { return add("["); }
  bool end_array() { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

 private:
  bool add(std::string event) {
    events.push_back(std::move(event));
    return true;
  }
};

// nlohmann is the reference for well-formed JSON. The reader differs on
// purpose where it reads invalid UTF-8 and lone surrogate escapes as
// U+FFFD, accepts numbers beyond a double's range (failing only where one
// is decoded), refuses nesting past maxNestingDepth, and refuses the
// byte-order mark nlohmann skips; nlohmann also takes a NUL byte for the
// end of the text. Where both accept a text, both read the same values
// from it (strings unescaped alike, numbers alike); nesting is refused
// exactly where it passes maxNestingDepth.
inline void checkAgainstReference(std::string_view text) {
  auto ours = json::parseStrict(text);
  ReferenceEvents theirs;
  try {
    (void)nlohmann::json::sax_parse(text.begin(), text.end(), &theirs);
  } catch (const nlohmann::json::exception& e) {
    theirs.error = e.what();
  }
  if (ours && !theirs.error.empty()) {
    const bool deliberate = theirs.error.find("UTF-8") != std::string::npos ||
                            theirs.error.find("surrogate") != std::string::npos ||
                            theirs.error.find("number overflow") != std::string::npos;
    if (!deliberate) violated("reader accepts what the reference refuses:", theirs.error);
  }
  if (!ours && theirs.error.empty()) {
    const bool deliberate = ours.error().message() == "exceeded max depth" || text.starts_with("\xEF\xBB\xBF") ||
                            text.find('\0') != std::string_view::npos;
    if (!deliberate) violated("reader refuses what the reference accepts:", ours.error().message());
  }
  if (ours && nestingDepth(text) > json::maxNestingDepth) violated("nesting past the limit was accepted");
  if (!ours && ours.error().message() == "exceeded max depth" && nestingDepth(text) <= json::maxNestingDepth) {
    violated("nesting within the limit was refused");
  }
  if (!ours) return;
  std::vector<std::string> read = readerEvents(ours->root());
  if (theirs.error.empty() && read != theirs.events) {
    size_t i = 0;
    while (i < read.size() && i < theirs.events.size() && read[i] == theirs.events[i]) ++i;
    violated(
        "the reader reads other values than the reference:",
        (i < read.size() ? read[i] : "(end)") + " against " + (i < theirs.events.size() ? theirs.events[i] : "(end)"));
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
