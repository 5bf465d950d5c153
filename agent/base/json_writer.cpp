/*
 * Turns strings, numbers and nested structures into compact JSON text appended to a caller's
 * string. appendString and appendNumber format single values; JsonWriter builds on them and adds
 * the punctuation. Its methods share one flag, needComma_, which a finished value sets and
 * separate() consumes. The caller must pair begin and end calls and alternate keys with values, as
 * the order is not checked.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/text.h"

namespace korvel::json {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, char32_t rune) {
  out += "\\u";
  out += hexDigits[(rune >> 12) & 0xF];
  out += hexDigits[(rune >> 8) & 0xF];
  out += hexDigits[(rune >> 4) & 0xF];
  out += hexDigits[rune & 0xF];
}

// The digits and decimal exponent of the shortest decimal that reads back as
// `magnitude` (positive and finite): magnitude = d.ddd x 10^exponent.
void shortestDigits(double magnitude, std::string& digits, int& exponent) {
  char buffer[64];
  // 12.3 comes out as "1.23e+01", which is split into the digits "123" and the exponent 1.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  std::string_view text(buffer, ec == std::errc() ? static_cast<size_t>(end - buffer) : 0);
  size_t e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  exponent = 0;
  std::string_view exp = text.substr(e + 1);
  bool negative = !exp.empty() && exp[0] == '-';
  // std::from_chars does not accept a plus sign, so the sign is removed here and a minus applied
  // afterwards.
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
  if (negative) exponent = -exponent;
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  out += '"';
  // Unescaped bytes are copied in runs. For "a<b" the run "a" is flushed at '<', the escape is
  // written, start moves to 2, and the final append adds "b".
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      const char* escape = nullptr;
      switch (b) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\b': escape = "\\b"; break;
        case '\f': escape = "\\f"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        default: break;
      }
      bool special = escape != nullptr || b < 0x20 || b == '<' || b == '>' || b == '&';
      if (!special) {
        ++i;
        continue;
      }
      out.append(text.substr(start, i - start));
      if (escape != nullptr) {
        out += escape;
      } else {
        appendUnicodeEscape(out, b);
      }
      start = ++i;
      continue;
    }
    DecodedRune r = decodeUtf8(text, i);
    if (r.valid && r.rune != 0x2028 && r.rune != 0x2029) {
      i += r.size;
      continue;
    }
    out.append(text.substr(start, i - start));
    appendUnicodeEscape(out, r.valid ? r.rune : 0xFFFD);
    i += r.size;
    start = i;
  }
  out.append(text.substr(start));
  out += '"';
}

Status appendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    return fail(std::string("json: unsupported value: ") + (std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf"));
  }
  // signbit also catches negative zero, which a comparison with 0 would miss.
  if (std::signbit(value)) out += '-';
  double magnitude = std::fabs(value);
  // Zero lies below the plain decimal range and would otherwise be written as "0e+0".
  if (magnitude == 0) {
    out += '0';
    return {};
  }
  std::string digits;
  int exponent = 0;
  shortestDigits(magnitude, digits, exponent);
  const int count = static_cast<int>(digits.size());
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (exponent >= 0) {
      // All digits stand before the point: 1e20 has one digit and exponent 20, so 20 zeros follow.
      if (count <= exponent + 1) {
        out += digits;
        out.append(static_cast<size_t>(exponent + 1 - count), '0');
      } else {
        out.append(digits, 0, static_cast<size_t>(exponent) + 1);
        out += '.';
        out.append(digits, static_cast<size_t>(exponent) + 1);
      }
    } else {
      out += "0.";
      // 0.000123 has the digits "123" and exponent -4, which gives three zeros after the point.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
    return {};
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  // Written without padding, hence "1e-7" and not "1e-07".
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return {};
}

// One flag serves every nesting depth: opening a container leaves it clear for the first element,
// and closing one sets it for the next sibling.
void JsonWriter::separate() {
  if (needComma_) out_ += ',';
  needComma_ = false;
}

void JsonWriter::beginObject() {
  separate();
  out_ += '{';
}

void JsonWriter::endObject() {
  out_ += '}';
  needComma_ = true;
}

void JsonWriter::beginArray() {
  separate();
  out_ += '[';
}

void JsonWriter::endArray() {
  out_ += ']';
  needComma_ = true;
}

// Leaves needComma_ clear, so the value after the colon gets no comma.
void JsonWriter::key(std::string_view name) {
  separate();
  appendString(out_, name);
  out_ += ':';
}

void JsonWriter::string(std::string_view text) {
  separate();
  appendString(out_, text);
  needComma_ = true;
}

void JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  needComma_ = true;
}

void JsonWriter::integer(int64_t value) {
  separate();
  out_ += std::to_string(value);
  needComma_ = true;
}

void JsonWriter::unsignedInteger(uint64_t value) {
  separate();
  out_ += std::to_string(value);
  needComma_ = true;
}

void JsonWriter::number(double value) {
  separate();
  auto written = appendNumber(out_, value);
  if (!written) {
    // Keep the text well formed; the caller discards it on failure anyway.
    out_ += "null";
    // Replaced only while it still holds success, so the first error survives later ones.
    if (status_) status_ = std::move(written);
  }
  needComma_ = true;
}

void JsonWriter::null() {
  separate();
  out_ += "null";
  needComma_ = true;
}

}  // namespace korvel::json
