#include "base/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace korvel::json {

// ---------------------------------------------------------------------------
// Document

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

Kind Value::kind() const { return doc_->nodes_[index_].kind; }

bool Value::boolean() const { return doc_->nodes_[index_].boolean; }

double Value::number() const { return doc_->nodes_[index_].number; }

std::string_view Value::text() const { return doc_->nodes_[index_].text; }

std::string_view Value::key() const { return doc_->nodes_[index_].key; }

Value::Iterator& Value::Iterator::operator++() {
  index_ = doc_->nodes_[index_].end;
  return *this;
}

Value::Children Value::children() const {
  const auto& node = doc_->nodes_[index_];
  size_t first = node.kind == Kind::array || node.kind == Kind::object ? index_ + 1 : node.end;
  return Children{Iterator(doc_, first), Iterator(doc_, node.end)};
}

// Receives nlohmann's parse events and appends one node per value, keeping
// object members in order. Containers stay open on a stack until their end
// event, which records where their contents stop.
class DocumentBuilder {
 public:
  using json = nlohmann::json;

  explicit DocumentBuilder(Document& doc) : nodes_(doc.nodes_) {}

  bool null() {
    add(Kind::null);
    return true;
  }
  bool boolean(bool value) {
    add(Kind::boolean).boolean = value;
    return true;
  }
  // Integers come without their literal, but JSON integers have exactly one
  // spelling, which to_string reproduces ("-0" reads as 0).
  bool number_integer(json::number_integer_t value) {
    Document::Node& node = add(Kind::number);
    node.text = std::to_string(value);
    node.number = static_cast<double>(value);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Document::Node& node = add(Kind::number);
    node.text = std::to_string(value);
    node.number = static_cast<double>(value);
    return true;
  }
  bool number_float(json::number_float_t value, const json::string_t& literal) {
    Document::Node& node = add(Kind::number);
    node.text = literal;
    // The lexer writes the locale's decimal point into the literal.
    for (char& c : node.text) {
      if (!(c >= '0' && c <= '9') && c != '-' && c != '+' && c != 'e' && c != 'E') c = '.';
    }
    node.number = value;
    return true;
  }
  bool string(json::string_t& value) {
    add(Kind::string).text = std::move(value);
    return true;
  }
  bool binary(json::binary_t&) { return false; }  // not produced by JSON text
  bool start_object(std::size_t) {
    add(Kind::object);
    open_.push_back(nodes_.size() - 1);
    return true;
  }
  bool key(json::string_t& name) {
    pendingKey_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    add(Kind::array);
    open_.push_back(nodes_.size() - 1);
    return true;
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string& lastToken, const nlohmann::detail::exception& ex) {
    errorPosition = position;
    errorToken = lastToken;
    errorId = ex.id;
    errorWhat = ex.what();
    failed = true;
    return false;
  }

  bool sawValue() const { return !nodes_.empty(); }

  bool failed = false;
  std::size_t errorPosition = 0;
  std::string errorToken;
  int errorId = 0;
  std::string errorWhat;

 private:
  Document::Node& add(Kind kind) {
    Document::Node& node = nodes_.emplace_back();
    node.kind = kind;
    node.end = nodes_.size();
    if (!open_.empty() && nodes_[open_.back()].kind == Kind::object) node.key = std::move(pendingKey_);
    pendingKey_.clear();
    return node;
  }
  bool close() {
    nodes_[open_.back()].end = nodes_.size();
    open_.pop_back();
    return true;
  }

  std::vector<Document::Node>& nodes_;
  std::vector<size_t> open_;
  std::string pendingKey_;
};

namespace {

// Go-style quoting of one offending byte, shown as the character of that
// code point: 'x', '"', '\'', '\n', '\x01', 'ï'.
std::string quoteChar(unsigned char c) {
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
        appendUtf8(quoted, c);
      }
    }
  }
  return "'" + quoted + "'";
}

// Invalid UTF-8 is read as U+FFFD, and a \u escape of a surrogate that is not
// part of a pair as \ufffd, as the control plane's own tools do; nlohmann
// would reject both. Returns false when the text needs no change.
bool normalizeText(std::string_view text, std::string& out) {
  auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto hexAt = [&](std::string_view s, size_t pos, unsigned& value) {
    if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return false;
    value = 0;
    for (size_t i = pos + 2; i < pos + 6; ++i) {
      if (!isHex(s[i])) return false;
      char c = s[i];
      value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return true;
  };

  bool changed = false;
  bool inString = false;
  out.clear();
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      DecodedRune r = decodeUtf8(text, i);
      if (r.valid) {
        out.append(text.substr(i, r.size));
      } else {
        appendUtf8(out, 0xFFFD);
        changed = true;
      }
      i += r.size;
      continue;
    }
    if (!inString) {
      if (b == '"') inString = true;
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b == '"') {
      inString = false;
      out += '"';
      ++i;
      continue;
    }
    unsigned unit = 0;
    if (b == '\\' && hexAt(text, i, unit)) {
      unsigned low = 0;
      if (unit >= 0xD800 && unit <= 0xDBFF && hexAt(text, i + 6, low) && low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
      } else if (unit >= 0xD800 && unit <= 0xDFFF) {
        out += "\\ufffd";
        changed = true;
        i += 6;
      } else {
        out.append(text.substr(i, 6));
        i += 6;
      }
      continue;
    }
    if (b == '\\' && i + 1 < text.size()) {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    out += static_cast<char>(b);
    ++i;
  }
  return changed;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the well-formed token that starts at text[pos], or npos when no
// complete token starts there. Mirrors what the lexer accepts, so that the
// tokens before an error can be stepped over.
size_t tokenEnd(std::string_view text, size_t pos) {
  constexpr size_t none = std::string_view::npos;
  const size_t n = text.size();
  char c = text[pos];
  switch (c) {
    case '{':
    case '}':
    case '[':
    case ']':
    case ':':
    case ',': return pos + 1;
    case 't': return text.substr(pos, 4) == "true" ? pos + 4 : none;
    case 'f': return text.substr(pos, 5) == "false" ? pos + 5 : none;
    case 'n': return text.substr(pos, 4) == "null" ? pos + 4 : none;
    case '"': {
      for (size_t i = pos + 1; i < n; ++i) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b == '"') return i + 1;
        if (b < 0x20) return none;
        if (b == '\\') ++i;
      }
      return none;
    }
    default: break;
  }
  if (c != '-' && !isDigit(c)) return none;
  size_t i = pos;
  if (text[i] == '-') ++i;
  if (i >= n || !isDigit(text[i])) return none;
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < n && isDigit(text[i])) ++i;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (i >= n || !isDigit(text[i])) return none;
    while (i < n && isDigit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= n || !isDigit(text[i])) return none;
    while (i < n && isDigit(text[i])) ++i;
  }
  return i;
}

// Where the token holding text[last] begins: every token before it was read
// without error, so stepping over well-formed tokens from the start finds it.
size_t tokenStart(std::string_view text, size_t last) {
  size_t pos = 0;
  for (;;) {
    while (pos < last && isJsonSpace(text[pos])) ++pos;
    if (pos >= last) return last;
    size_t end = tokenEnd(text, pos);
    if (end == std::string_view::npos || end > last) return pos;
    pos = end;
  }
}

// Translates nlohmann's report of a syntax error into a message of our own,
// phrased after what the parser was looking for at that point. Only the
// error's position and kind are taken from the report; the offending
// characters are read from the text itself.
Error syntaxError(std::string_view text, const DocumentBuilder& b) {
  if (b.errorId == 406) return Error("json: number " + b.errorToken + " is out of range");
  // Reading past the last byte means the text ended inside a value.
  if (b.errorPosition > text.size() || b.errorPosition == 0) return Error("unexpected end of JSON input");

  const std::string& what = b.errorWhat;
  std::string context;
  if (size_t at = what.find("while parsing "); at != std::string::npos) {
    at += 14;
    context = what.substr(at, what.find(" -", at) - at);
  }
  const bool lexical = what.find("; last read: '") != std::string::npos;
  const bool expectedEnd = what.find("expected end of input") != std::string::npos;

  // The byte last read, which for a token the lexer rejected is the
  // offending one, and the first byte of the token in question.
  const size_t lastIndex = b.errorPosition - 1;
  const size_t start = tokenStart(text, lastIndex);
  const unsigned char last = static_cast<unsigned char>(text[lastIndex]);
  const unsigned char first = static_cast<unsigned char>(text[start]);

  auto at = [](std::string_view where, unsigned char c) {
    return Error("invalid character " + quoteChar(c) + " " + std::string(where));
  };

  if (expectedEnd) return at("after top-level value", first);
  if (context == "object separator") return at("after object key", first);
  if (context == "object") return at("after object key:value pair", first);
  if (context == "array") return at("after array element", first);

  const bool valueContext = context != "object key";
  if (lexical && first == '"') {
    if (last < 0x20) return at("in string literal", last);
    if (lastIndex >= 1 && text[lastIndex - 1] == '\\') return at("in string escape code", last);
    return at("in \\u hexadecimal character escape", last);
  }
  if (lexical && valueContext && (first == '-' || isDigit(static_cast<char>(first)))) {
    char before = lastIndex >= 1 ? text[lastIndex - 1] : '\0';
    char beforeThat = lastIndex >= 2 ? text[lastIndex - 2] : '\0';
    if (before == '.') return at("after decimal point in numeric literal", last);
    if (before == 'e' || before == 'E' ||
        ((before == '+' || before == '-') && (beforeThat == 'e' || beforeThat == 'E'))) {
      return at("in exponent of numeric literal", last);
    }
    return at("in numeric literal", last);
  }
  if (lexical && valueContext && (first == 't' || first == 'f' || first == 'n') && lastIndex > start) {
    std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
    size_t read = lastIndex - start;
    if (read < word.size()) {
      return Error("invalid character " + quoteChar(last) + " in literal " + std::string(word) + " (expecting " +
                   quoteChar(static_cast<unsigned char>(word[read])) + ")");
    }
  }
  if (!valueContext) return at("looking for beginning of object key string", first);
  return at("looking for beginning of value", first);
}

bool hasByteOrderMark(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

Result<Document> parseText(std::string_view text, bool strict) {
  // nlohmann quietly skips a leading byte-order mark; JSON text has none.
  if (hasByteOrderMark(text)) return fail("invalid character " + quoteChar(0xEF) + " looking for beginning of value");
  std::string normalized;
  if (normalizeText(text, normalized)) text = normalized;

  Document doc;
  DocumentBuilder builder(doc);
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, strict);
  } catch (const std::exception& e) {
    return fail(std::string("json: cannot parse text: ") + e.what());
  }
  if (builder.failed) return fail(syntaxError(text, builder));
  if (!builder.sawValue()) return fail("unexpected end of JSON input");
  return doc;
}

bool hasFractionOrExponent(std::string_view literal) { return literal.find_first_of(".eE") != std::string_view::npos; }

template <class Integer>
Status decodeInteger(Value value, Integer& out, std::string_view target, std::string_view name) {
  if (value.isNull()) return {};
  if (value.kind() != Kind::number) return fail(typeError(value, target, name));
  std::string_view literal = value.text();
  Integer parsed{};
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), parsed);
  if (hasFractionOrExponent(literal) || ec != std::errc() || end != literal.data() + literal.size()) {
    return fail(typeError(value, target, name, literal));
  }
  out = parsed;
  return {};
}

}  // namespace

Result<Document> parse(std::string_view text) { return parseText(text, false); }

Result<Document> parseStrict(std::string_view text) { return parseText(text, true); }

// ---------------------------------------------------------------------------
// Typed decoding

Error typeError(Value value, std::string_view target, std::string_view name, std::string_view detail) {
  std::string message = "json: cannot decode ";
  message += kindName(value.kind());
  if (!detail.empty()) {
    message += ' ';
    message += detail;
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
  if (value.kind() != Kind::number) return fail(typeError(value, "number", name));
  out = value.number();
  return {};
}

Status decodeObject(Value value, std::initializer_list<Field> fields, std::string_view name) {
  if (value.isNull()) return {};
  if (value.kind() != Kind::object) return fail(typeError(value, "object", name));
  for (Value member : value.children()) {
    std::string_view key = member.key();
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (equalFoldAscii(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (auto decoded = match->decode(member); !decoded) return decoded;
  }
  return {};
}

}  // namespace korvel::json
