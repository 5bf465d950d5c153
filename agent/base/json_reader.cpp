/*
 * Reads JSON in place, without building a tree. parse and parseStrict check the syntax first and
 * hand out a Document over the checked span; a Value is then an offset into that text, and its
 * kind, contents and children are scanned from there on demand. The scanners lean on that check
 * and mostly leave out bounds tests. Values of one document share its record of the last end
 * found, which spares repeated scans, and its two unescape buffers, which the next unescaped
 * string overwrites. The decode functions on top turn values into C++ types and leave the target
 * alone on null.
 */
#include "base/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/json_syntax.h"
#include "base/text.h"

namespace korvel::json {

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::number: return "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
  }
  return "value";
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the string or scalar that starts at text[pos], in a text that
// passed the syntax check.
size_t stringEnd(std::string_view text, size_t pos) {
  // Starts past the opening quote and needs no test against the text's size, since a checked
  // string has its closing quote.
  for (++pos;; ++pos) {
    if (text[pos] == '"') return pos + 1;
    if (text[pos] == '\\') ++pos;
  }
}

size_t scalarEnd(std::string_view text, size_t pos) {
  if (text[pos] == '"') return stringEnd(text, pos);
  // The size test is needed for a bare scalar as the whole document, such as 12, where no
  // delimiter follows.
  while (pos < text.size() && !isJsonSpace(text[pos]) &&
         std::string_view(",]}").find(text[pos]) == std::string_view::npos) {
    ++pos;
  }
  return pos;
}

unsigned hexValue(std::string_view text, size_t pos) {
  unsigned value = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    const char c = text[i];
    // Setting bit 0x20 lowers A-F to a-f and leaves a-f as they are. For 00e9 the last two steps
    // give 14 and then 14 * 16 + 9 = 233.
    value = value * 16 + static_cast<unsigned>(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// Shortens a number's literal for an error message: a number can be as
// long as the text, and the message goes to the log and to the server.
std::string quotedNumber(std::string_view literal) {
  if (literal.size() <= maxQuotedNumberBytes) return std::string(literal);
  return std::string(literal.substr(0, maxQuotedNumberBytes)) + "...";
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading in place

// Where the value starting at `start` ends. Containers are stepped over by
// counting brackets outside strings; the syntax check made sure they match.
size_t Document::valueEnd(size_t start) const {
  // The end is often known already: reading a string or walking a container to its end records it,
  // so stepping to the next sibling costs no second scan.
  if (start == lastStart_) return lastEnd_;
  const char c = text_[start];
  if (c != '{' && c != '[') return scalarEnd(text_, start);
  size_t depth = 0;
  for (size_t pos = start;; ++pos) {
    switch (text_[pos]) {
      // One less than the end, as the loop's own increment then lands on the character after the
      // closing quote.
      case '"': pos = stringEnd(text_, pos) - 1; break;
      case '{':
      case '[': ++depth; break;
      case '}':
      case ']':
        // One depth serves both bracket kinds. In [{"a":"]"}] it goes 1, 2, 1, 0, with the bracket
        // inside the string skipped.
        if (--depth == 0) {
          lastStart_ = start;
          lastEnd_ = pos + 1;
          return pos + 1;
        }
        break;
      default: break;
    }
  }
}

// The contents of the string starting at `start`: a view of the text itself
// when it holds nothing to unescape, else unescaped into `buffer`. Invalid
// UTF-8 reads as U+FFFD, and so does a \u escape of a surrogate that is not
// part of a pair, as the control plane's own tools do.
std::string_view Document::unescaped(size_t start, std::string& buffer) const {
  const size_t end = stringEnd(text_, start);
  lastStart_ = start;
  lastEnd_ = end;
  std::string_view raw = text_.substr(start + 1, end - start - 2);
  bool plain = true;
  for (char c : raw) {
    // Bytes from 0x80 up leave the fast path even when they turn out valid, because they have to
    // be decoded to know.
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) return raw;

  // Reusing the buffer ends the life of any view returned from it earlier; a caller that keeps the
  // contents must copy them.
  buffer.clear();
  for (size_t i = 0; i < raw.size();) {
    const unsigned char b = static_cast<unsigned char>(raw[i]);
    if (b >= 0x80) {
      DecodedRune r = decodeUtf8(raw, i);
      if (r.valid) {
        buffer.append(raw.substr(i, r.size));
      } else {
        appendUtf8(buffer, 0xFFFD);
      }
      i += r.size;
      continue;
    }
    if (b != '\\') {
      buffer += static_cast<char>(b);
      ++i;
      continue;
    }
    const char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'b': buffer += '\b'; continue;
      case 'f': buffer += '\f'; continue;
      case 'n': buffer += '\n'; continue;
      case 'r': buffer += '\r'; continue;
      case 't': buffer += '\t'; continue;
      case 'u': break;
      default: buffer += e; continue;  // '"', '\\' and '/'
    }
    char32_t unit = hexValue(raw, i);
    i += 4;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
      const char32_t low = hexValue(raw, i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(buffer, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 6;
        continue;
      }
    }
    appendUtf8(buffer, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
  }
  return buffer;
}

Kind Value::kind() const {
  // The first character settles the kind in checked text; what is left for the default is a digit
  // or a minus sign.
  switch (doc_->text_[start_]) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't':
    case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default: return Kind::number;
  }
}

bool Value::boolean() const { return doc_->text_[start_] == 't'; }

double Value::number() const {
  if (kind() != Kind::number) return 0;
  std::string_view literal = doc_->text_.substr(start_, scalarEnd(doc_->text_, start_) - start_);
  double value = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // from_chars leaves value untouched when out of range and reports overflow and underflow alike,
  // so the rest works out which one it was.
  if (ec != std::errc::result_out_of_range) return value;
  // Out of range: an overflow when the first significant digit stands
  // before the decimal point by more than the exponent takes back.
  const bool negative = literal.starts_with('-');
  size_t mantissaEnd = literal.find_first_of("eE");
  std::string_view mantissa = literal.substr(0, mantissaEnd);
  int64_t exponent = 0;
  if (mantissaEnd != std::string_view::npos) {
    std::string_view e = literal.substr(mantissaEnd + 1);
    const bool minus = e.starts_with('-');
    if (e.starts_with('-') || e.starts_with('+')) e.remove_prefix(1);
    for (char c : e) {
      // The cap keeps an exponent of any length from overflowing the integer.
      exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
    }
    if (minus) exponent = -exponent;
  }
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  // The power of ten when the mantissa is written as 0.d...: 123.4 gives 3, 0.001 gives -(4 - 1) +
  // 1 = -2. So 1e400 sums to 401 and is infinite, while 0.001e-400 sums to -402 and reads as zero.
  // A leading minus shifts both positions equally and cancels out.
  const int64_t magnitude =
      first < point ? static_cast<int64_t>(point - first) : -static_cast<int64_t>(first - point) + 1;
  const double huge = exponent + magnitude > 0 ? HUGE_VAL : 0.0;
  return negative ? -huge : huge;
}

// True for overflow only; a number too small for a double reads as zero and passes.
bool Value::outOfRange() const { return kind() == Kind::number && !std::isfinite(number()); }

std::string_view Value::text() const {
  const Kind k = kind();
  if (k == Kind::string) return doc_->unescaped(start_, doc_->textBuffer_);
  if (k != Kind::number) return {};
  std::string_view literal = doc_->text_.substr(start_, scalarEnd(doc_->text_, start_) - start_);
  // JSON integers have exactly one spelling but for the sign of zero.
  return literal == "-0" ? std::string_view("0") : literal;
}

std::string_view Value::key() const {
  if (key_ == Document::npos) return {};
  // Keys have their own buffer, so a member's key and its text can be held at the same time.
  return doc_->unescaped(key_, doc_->keyBuffer_);
}

Value::Iterator::Iterator(const Document* doc, size_t container, size_t at)
    : doc_(doc), container_(container), child_(Document::npos), key_(Document::npos) {
  if (at != Document::npos) enter(at);
}

// Moves to the element or member at `at`, or to the end when the container
// closes there.
void Value::Iterator::enter(size_t at) {
  std::string_view t = doc_->text_;
  at = skipJsonSpace(t, at);
  if (t[at] == ']' || t[at] == '}') {
    // Arriving at the closing bracket yields the container's own end, so an iterator over the
    // enclosing container steps past it without counting brackets again.
    doc_->lastStart_ = container_;
    doc_->lastEnd_ = at + 1;
    child_ = Document::npos;
    key_ = Document::npos;
    return;
  }
  if (t[container_] == '{') {
    key_ = at;
    at = skipJsonSpace(t, stringEnd(t, at));  // now at ':'
    at = skipJsonSpace(t, at + 1);
  }
  child_ = at;
}

// Must not be called at the end, where child_ is npos and no offset into the text.
Value::Iterator& Value::Iterator::operator++() {
  std::string_view t = doc_->text_;
  size_t at = skipJsonSpace(t, doc_->valueEnd(child_));  // now at ',' or the closing bracket
  enter(t[at] == ',' ? at + 1 : at);
  return *this;
}

Value::Children Value::children() const {
  // A scalar gives two end iterators, so looping over its children does nothing.
  const Kind k = kind();
  const bool container = k == Kind::array || k == Kind::object;
  return Children{Iterator(doc_, start_, container ? start_ + 1 : Document::npos),
                  Iterator(doc_, start_, Document::npos)};
}

Result<Document> parse(std::string_view text) {
  auto span = checkJson(text, false);
  if (!span) return fail(std::move(span.error()));
  // The document views the caller's text rather than copying it, so that text has to outlive the
  // document and its values.
  return Document(text.substr(span->start, span->end - span->start));
}

Result<Document> parseStrict(std::string_view text) {
  auto span = checkJson(text, true);
  if (!span) return fail(std::move(span.error()));
  return Document(text.substr(span->start, span->end - span->start));
}

namespace {

bool hasFractionOrExponent(std::string_view literal) { return literal.find_first_of(".eE") != std::string_view::npos; }

template <class Integer>
Status decodeInteger(Value value, Integer& out, std::string_view target, std::string_view name) {
  if (value.isNull()) return {};
  if (value.kind() != Kind::number) return fail(typeError(value, target, name));
  // text() has already turned -0 into 0, which matters for unsigned targets: their from_chars
  // takes no minus sign.
  std::string_view literal = value.text();
  Integer parsed{};
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), parsed);
  // 1.0 and 1e3 are refused although they are whole numbers, and so is a value beyond the type:
  // 9223372036854775808 fails as int64_t but fits uint64_t. Parsing into a local leaves out
  // unchanged on failure.
  if (hasFractionOrExponent(literal) || ec != std::errc() || end != literal.data() + literal.size()) {
    return fail(typeError(value, target, name, literal));
  }
  out = parsed;
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Typed decoding

Error typeError(Value value, std::string_view target, std::string_view name, std::string_view detail) {
  // Comes before the type mismatch whatever the target, so 1e400 meant for a string field is also
  // reported as out of range.
  if (value.outOfRange()) return Error("json: number " + quotedNumber(value.text()) + " is out of range");
  std::string message = "json: cannot decode ";
  message += kindName(value.kind());
  if (!detail.empty()) {
    message += ' ';
    message += quotedNumber(detail);
  }
  message += " into ";
  message += target;
  if (!name.empty()) {
    message += " field \"";
    message += name;
    message += '"';
  }
  return Error(std::move(message));
}

Status decodeValue(Value value, std::string& out, std::string_view name) {
  if (value.isNull()) return {};
  if (value.kind() != Kind::string) return fail(typeError(value, "string", name));
  out = value.text();
  return {};
}

Status decodeValue(Value value, bool& out, std::string_view name) {
  if (value.isNull()) return {};
  if (value.kind() != Kind::boolean) return fail(typeError(value, "boolean", name));
  out = value.boolean();
  return {};
}

Status decodeValue(Value value, int64_t& out, std::string_view name) {
  return decodeInteger(value, out, "integer", name);
}

Status decodeValue(Value value, uint64_t& out, std::string_view name) {
  return decodeInteger(value, out, "unsigned integer", name);
}

Status decodeValue(Value value, double& out, std::string_view name) {
  if (value.isNull()) return {};
  if (value.kind() != Kind::number || value.outOfRange()) return fail(typeError(value, "number", name));
  out = value.number();
  return {};
}

Status decodeObject(Value value, std::initializer_list<Field> fields, std::string_view name) {
  if (value.isNull()) return {};
  if (value.kind() != Kind::object) return fail(typeError(value, "object", name));
  // Members are decoded in text order, so a repeated key is decoded again into the same field. The
  // first failure stops the loop, and fields decoded before it keep their new values.
  for (Value member : value.children()) {
    // The view may lie in the shared key buffer, which a nested object's decoding overwrites; it
    // is used only for matching, before decode runs.
    std::string_view key = member.key();
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    // Ignoring case is a second pass, so an exact name wins whatever the field order: with fields
    // id and ID, the key ID picks the latter.
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (equalFoldAscii(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    // Unknown members are skipped without an error.
    if (match == nullptr) continue;
    if (auto decoded = match->decode(member); !decoded) return decoded;
  }
  return {};
}

}  // namespace korvel::json
