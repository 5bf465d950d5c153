#pragma once

// JSON as the agent reads it.
//
// The reader first checks that the text is well-formed JSON
// (base/json_syntax.h), keeping nothing but the kind of each open container
// (nesting is limited to maxNestingDepth), and then decodes it straight into plain records with
// small typed decoders that walk the text itself. Members no decoder asks
// for are stepped over without being kept or converted, so what decoding
// holds is the text, the records and one key and one string at a time,
// whatever the text's size or shape:
//   - object keys match a field by exact name first, otherwise ignoring ASCII
//     letter case; keys that match no field are ignored, whatever their
//     value (a number too large for a double included);
//   - null leaves a scalar or record field as it is (zero in a fresh record)
//     and empties an optional or a list;
//   - a later duplicate key overwrites an earlier one;
//   - a value of the wrong JSON type fails the whole decode, and integer
//     fields take only integer literals within the field's range; a number
//     beyond the range of a double fails wherever it is decoded.
//
// A record type T becomes decodable by declaring, in its own namespace,
//   Status decodeValue(json::Value v, T& out, std::string_view name);
// usually as one call of decodeObject with a field() per member:
//   return json::decodeObject(v, {json::field("host", out.Host),
//                                 json::field("port", out.Port)}, name);
// `name` is the key the value was found under (empty at the top level) and
// only serves error messages.
//
// Error texts are lower case and name the offending character or field, for
// example "unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value" or "json: cannot decode string into integer field
// \"port\"". A number quoted in an error shows at most its first
// maxQuotedNumberBytes bytes, then "...".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace korvel::json {

// ---------------------------------------------------------------------------
// Reading

enum class Kind { null, boolean, number, string, array, object };

// "null", "boolean", "number", "string", "array" or "object".
std::string_view kindName(Kind kind);

class Document;

// Containers nested deeper than this fail the syntax check with
// "exceeded max depth"; the agent's messages nest a handful of levels.
inline constexpr size_t maxNestingDepth = 10000;

// How much of a number's literal an error message quotes.
inline constexpr size_t maxQuotedNumberBytes = 32;

// A read-only view of one value inside a Document: where it starts in the
// text. Valid while the Document lives. Cheap to copy; reading it again
// reads the text again.
class Value {
 public:
  Kind kind() const;
  bool isNull() const { return kind() == Kind::null; }

  // The value of a boolean.
  bool boolean() const;

  // The value of a number as the nearest double (tiny values read as 0,
  // values beyond the range of a double as an infinity).
  double number() const;

  // Whether this is a number too large for a double.
  bool outOfRange() const;

  // The contents of a string (unescaped UTF-8), or a number's literal as
  // written ("1e2", "-0.5"; an integer -0 reads "0"); empty for the other
  // kinds. The view is valid until the next text() of the same Document.
  std::string_view text() const;

  // For a value that is a member of an object: its key; otherwise empty.
  // The view is valid until the next key() of the same Document.
  std::string_view key() const;

  // The elements of an array or the members of an object, in document order
  // (duplicate keys included); nothing for the other kinds. Members are
  // found by reading the text, each skipped past as the iterator moves on.
  class Iterator {
   public:
    Value operator*() const { return Value(doc_, child_, key_); }
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return child_ == other.child_; }

   private:
    friend class Value;
    Iterator(const Document* doc, size_t container, size_t at);
    void enter(size_t at);
    const Document* doc_;
    size_t container_;  // where the array or object starts
    size_t child_;      // where the current element's value starts; npos at the end
    size_t key_;        // where the current member's key starts; npos in an array
  };
  struct Children {
    Iterator first;
    Iterator last;
    Iterator begin() const { return first; }
    Iterator end() const { return last; }
  };
  Children children() const;

 private:
  friend class Document;
  Value(const Document* doc, size_t start, size_t key) : doc_(doc), start_(start), key_(key) {}
  const Document* doc_;
  size_t start_;
  size_t key_;
};

// A JSON text that passed the syntax check, read in place: it views the text
// given to parse(), which must outlive it. Holds only the buffers that
// unescaped keys and strings are read into, and where the container read
// last ended, so that moving past it does not read it twice.
class Document {
 public:
  Value root() const { return Value(this, 0, npos); }

 private:
  friend class Value;
  friend Result<Document> parse(std::string_view text);
  friend Result<Document> parseStrict(std::string_view text);
  static constexpr size_t npos = std::string_view::npos;
  explicit Document(std::string_view text) : text_(text) {}
  size_t valueEnd(size_t start) const;
  std::string_view unescaped(size_t start, std::string& buffer) const;

  std::string_view text_;
  mutable std::string keyBuffer_;
  mutable std::string textBuffer_;
  mutable size_t lastStart_ = npos;  // a value whose end is known
  mutable size_t lastEnd_ = 0;
};

// Reads one value from the front of `text`: white space may precede it, and
// whatever follows it is not examined. The Document views `text`. Empty or truncated text fails with
// "unexpected end of JSON input".
Result<Document> parse(std::string_view text);

// Reads `text` as exactly one value, with nothing but white space around it.
// A byte-order mark, a second value or any other trailing text fails.
Result<Document> parseStrict(std::string_view text);

// A Document views its text, so a temporary string cannot be its text.
template <class S>
  requires std::is_same_v<S, std::string>
Result<Document> parse(S&& text) = delete;
template <class S>
  requires std::is_same_v<S, std::string>
Result<Document> parseStrict(S&& text) = delete;

// The error for a value of the wrong type: "json: cannot decode <kind> into
// <target> field \"<name>\"" (without the field part when name is empty).
// `detail` (a number's literal) is added after the kind when given. For a
// number beyond the range of a double it is "json: number <literal> is out
// of range" instead, whatever the target.
Error typeError(Value value, std::string_view target, std::string_view name, std::string_view detail = {});

// Decoders for the scalar field types. Null leaves `out` unchanged.
Status decodeValue(Value value, std::string& out, std::string_view name = {});
Status decodeValue(Value value, bool& out, std::string_view name = {});
Status decodeValue(Value value, int64_t& out, std::string_view name = {});
Status decodeValue(Value value, uint64_t& out, std::string_view name = {});
Status decodeValue(Value value, double& out, std::string_view name = {});

// A list: null empties it; an array replaces its contents element by element.
template <class T>
Status decodeValue(Value value, std::vector<T>& out, std::string_view name = {});

// An optional record or scalar: null resets it; any other value fills it,
// starting from a zero value when it was empty.
template <class T>
Status decodeValue(Value value, std::optional<T>& out, std::string_view name = {});

// One field of a record: its JSON key and how to decode a member's value.
// Besides field(), a handler of one's own serves members whose form varies,
// e.g. {"description", [&](json::Value v) { ...inspect v.kind()... }}.
struct Field {
  std::string_view name;
  std::function<Status(Value)> decode;
};

// The field named `name` stored in `out`, decoded with decodeValue.
template <class T>
Field field(std::string_view name, T& out);

// Decodes an object member by member into the given fields (see the matching
// rules at the top). Null is accepted and decodes nothing; any other
// non-object value is a type error.
Status decodeObject(Value value, std::initializer_list<Field> fields, std::string_view name = {});

// Parses an answer with parse() and decodes its value into `out`.
template <class T>
Status decode(std::string_view text, T& out);

// Parses `text` with parseStrict() and decodes its value into `out`.
template <class T>
Status decodeStrict(std::string_view text, T& out);

// ---------------------------------------------------------------------------
// Template definitions

template <class T>
Status decodeValue(Value value, std::vector<T>& out, std::string_view name) {
  if (value.isNull()) {
    out.clear();
    return {};
  }
  if (value.kind() != Kind::array) return fail(typeError(value, "array", name));
  out.clear();
  for (Value item : value.children()) {
    T element{};
    if (auto decoded = decodeValue(item, element, name); !decoded) return decoded;
    out.push_back(std::move(element));
  }
  return {};
}

template <class T>
Status decodeValue(Value value, std::optional<T>& out, std::string_view name) {
  if (value.isNull()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return decodeValue(value, *out, name);
}

template <class T>
Field field(std::string_view name, T& out) {
  return Field{name, [&out, name](Value value) { return decodeValue(value, out, name); }};
}

template <class T>
Status decode(std::string_view text, T& out) {
  auto document = parse(text);
  if (!document) return fail(std::move(document.error()));
  return decodeValue(document->root(), out, {});
}

template <class T>
Status decodeStrict(std::string_view text, T& out) {
  auto document = parseStrict(text);
  if (!document) return fail(std::move(document.error()));
  return decodeValue(document->root(), out, {});
}

}  // namespace korvel::json
