/*
 * Checks that a text begins with one well-formed JSON value and reports its bounds, without
 * decoding it. checkJson skips leading white space and hands the position to SyntaxChecker, whose
 * value() loop tracks open containers in a string used as a stack, so nesting costs a byte each
 * and no recursion. Strings, numbers and literals go to helpers that take a start position and
 * return the one just past what they accepted. The helpers do not judge the byte that follows; the
 * loop does, or checkJson in strict mode.
 */
#include "base/json_syntax.h"

#include <cstdio>
#include <string>

#include "base/json_reader.h"
#include "base/text.h"

namespace korvel::json {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipJsonSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && isJsonSpace(text[pos])) ++pos;
  return pos;
}

namespace {

// Go-style quoting of one offending byte, shown as the character of that
// code point: 'x', '"', '\'', '\n', '\x01', 'ï'.
std::string quoteChar(unsigned char c) {
  // Between single quotes the apostrophe needs a backslash and the double quote does not, so both
  // return before the general table.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string quoted;
  switch (c) {
    case '\a': quoted = "\\a"; break;
    case '\b': quoted = "\\b"; break;
    case '\f': quoted = "\\f"; break;
    case '\n': quoted = "\\n"; break;
    case '\r': quoted = "\\r"; break;
    case '\t': quoted = "\\t"; break;
    case '\v': quoted = "\\v"; break;
    default: {
      char buffer[8];
      if (c < 0x20 || c == 0x7F) {
        std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
        quoted = buffer;
      } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
        quoted = buffer;
      } else {
        // The byte is encoded as a code point, so a lone 0xEF appears in the message as a complete
        // 'ï' and not as a broken sequence.
        appendUtf8(quoted, c);
      }
    }
  }
  return "'" + quoted + "'";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error endOfInput() { return Error("unexpected end of JSON input"); }

Error invalidCharacter(char c, std::string_view where) {
  return Error("invalid character " + quoteChar(static_cast<unsigned char>(c)) + " " + std::string(where));
}

// The syntax check: reads one value from text[pos] on, byte by byte, and
// returns where it ends. Errors are phrased after what was expected where
// the offending byte stands. Nothing of the value is kept but the kind of
// each open container.
class SyntaxChecker {
 public:
  explicit SyntaxChecker(std::string_view text) : t_(text) {}

  // Each turn of the loop consumes one token and sets what may come next. For {"a":[]} the key
  // string ends at 4, the colon leads to 5, '[' is pushed there and popped by the ']' at 6, the
  // '}' at 7 empties the stack, and 8 is returned.
  Result<size_t> value(size_t pos) {
    enum class Want { value, valueOrClose, key, keyOrClose, colon, next };
    std::string open;  // '{' or '[' per open container, innermost last
    Want want = Want::value;
    for (;;) {
      // Tested before white space is skipped, so the end excludes trailing blanks and a text that
      // stops right after its value is no error. It also guarantees that open.back() below has an
      // element.
      if (want == Want::next && open.empty()) return pos;
      pos = skipJsonSpace(t_, pos);
      if (pos >= t_.size()) return fail(endOfInput());
      const char c = t_[pos];
      switch (want) {
        // Applies just after '['. A comma asks for Want::value instead, so "[]" passes while
        // "[1,]" is refused at the bracket.
        case Want::valueOrClose:
          if (c == ']') {
            open.pop_back();
            ++pos;
            want = Want::next;
            continue;
          }
          [[fallthrough]];
        case Want::value:
          if (c == '{' || c == '[') {
            // Compared before the push, so the stack holds at most maxNestingDepth entries.
            if (open.size() >= maxNestingDepth) return fail("exceeded max depth");
            open += c;
            ++pos;
            want = c == '{' ? Want::keyOrClose : Want::valueOrClose;
            continue;
          }
          if (auto end = scalar(pos); !end) {
            return fail(std::move(end.error()));
          } else {
            pos = *end;
          }
          want = Want::next;
          continue;
        case Want::keyOrClose:
          if (c == '}') {
            open.pop_back();
            ++pos;
            want = Want::next;
            continue;
          }
          [[fallthrough]];
        // A comma inside an object leads straight here, past the test for '}', so {"a":1,} is
        // refused at the brace.
        case Want::key:
          if (c != '"') return fail(invalidCharacter(c, "looking for beginning of object key string"));
          if (auto end = string(pos); !end) {
            return fail(std::move(end.error()));
          } else {
            pos = *end;
          }
          want = Want::colon;
          continue;
        case Want::colon:
          if (c != ':') return fail(invalidCharacter(c, "after object key"));
          ++pos;
          want = Want::value;
          continue;
        case Want::next: {
          const bool inObject = open.back() == '{';
          if (c == ',') {
            ++pos;
            want = inObject ? Want::key : Want::value;
          } else if (c == (inObject ? '}' : ']')) {
            // want stays Want::next, because the closed container is itself a finished value: its
            // parent now expects a comma or its own closing byte.
            open.pop_back();
            ++pos;
          } else {
            return fail(invalidCharacter(c, inObject ? "after object key:value pair" : "after array element"));
          }
          continue;
        }
      }
    }
  }

 private:
  // Needs pos inside the text, which value() has checked. The first byte alone picks the helper,
  // so "+1" and ".5" are refused here.
  Result<size_t> scalar(size_t pos) {
    const char c = t_[pos];
    if (c == '"') return string(pos);
    if (c == '-' || isDigit(c)) return number(pos);
    if (c == 't') return literal(pos, "true");
    if (c == 'f') return literal(pos, "false");
    if (c == 'n') return literal(pos, "null");
    return fail(invalidCharacter(c, "looking for beginning of value"));
  }

  // scalar() has matched the first letter, so comparing starts at 1. "trux" fails at 'x' expecting
  // 'e', while "tru" is an unexpected end.
  Result<size_t> literal(size_t pos, std::string_view word) {
    for (size_t i = 1; i < word.size(); ++i) {
      if (pos + i >= t_.size()) return fail(endOfInput());
      if (t_[pos + i] != word[i]) {
        return fail("invalid character " + quoteChar(static_cast<unsigned char>(t_[pos + i])) + " in literal " +
                    std::string(word) + " (expecting " + quoteChar(static_cast<unsigned char>(word[i])) + ")");
      }
    }
    return pos + word.size();
  }

  // Stops at the first byte that cannot continue the number. "01" ends after the zero, and the 1
  // is left for the caller to refuse.
  Result<size_t> number(size_t pos) {
    const size_t n = t_.size();
    if (t_[pos] == '-') {
      ++pos;
      if (pos >= n) return fail(endOfInput());
      if (!isDigit(t_[pos])) return fail(invalidCharacter(t_[pos], "in numeric literal"));
    }
    if (t_[pos] == '0') {
      ++pos;
    } else {
      while (pos < n && isDigit(t_[pos])) ++pos;
    }
    if (pos < n && t_[pos] == '.') {
      ++pos;
      if (pos >= n) return fail(endOfInput());
      if (!isDigit(t_[pos])) return fail(invalidCharacter(t_[pos], "after decimal point in numeric literal"));
      while (pos < n && isDigit(t_[pos])) ++pos;
    }
    if (pos < n && (t_[pos] == 'e' || t_[pos] == 'E')) {
      ++pos;
      if (pos < n && (t_[pos] == '+' || t_[pos] == '-')) ++pos;
      if (pos >= n) return fail(endOfInput());
      if (!isDigit(t_[pos])) return fail(invalidCharacter(t_[pos], "in exponent of numeric literal"));
      while (pos < n && isDigit(t_[pos])) ++pos;
    }
    return pos;
  }

  // Any byte from 0x20 up is taken as it is: invalid UTF-8 is replaced when
  // the string is read, not refused.
  Result<size_t> string(size_t pos) {
    const size_t n = t_.size();
    for (++pos;; ++pos) {
      if (pos >= n) return fail(endOfInput());
      // Compared unsigned: where char is signed, bytes from 0x80 up would be negative and fail the
      // control character test.
      const unsigned char c = static_cast<unsigned char>(t_[pos]);
      if (c == '"') return pos + 1;
      if (c < 0x20) return fail(invalidCharacter(t_[pos], "in string literal"));
      if (c != '\\') continue;
      // Steps onto the byte after the backslash, so an escaped quote is not taken for the closing
      // one.
      if (++pos >= n) return fail(endOfInput());
      const char e = t_[pos];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (++pos >= n) return fail(endOfInput());
          if (!isHex(t_[pos])) return fail(invalidCharacter(t_[pos], "in \\u hexadecimal character escape"));
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return fail(invalidCharacter(e, "in string escape code"));
      }
    }
  }

  std::string_view t_;
};

}  // namespace

// For " 12 x" the span is 1 to 3 when not strict; strict mode refuses the 'x'. Empty or blank text
// fails as an unexpected end.
Result<JsonSpan> checkJson(std::string_view text, bool strict) {
  size_t start = skipJsonSpace(text, 0);
  if (start >= text.size()) return fail(endOfInput());
  auto end = SyntaxChecker(text).value(start);
  if (!end) return fail(std::move(end.error()));
  if (strict) {
    if (size_t rest = skipJsonSpace(text, *end); rest < text.size()) {
      return fail(invalidCharacter(text[rest], "after top-level value"));
    }
  }
  return JsonSpan{start, *end};
}

}  // namespace korvel::json
