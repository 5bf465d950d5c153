/*
 * Checks the JSON reader from both ends: tests under JsonReaderTest parse text and walk the
 * resulting Values by hand, while those under JsonDecodeTest go on to fill C++ records. Most tests
 * run a table of inputs, with the expected error text or value beside each, so the wording of
 * error messages is part of what is held fixed. The decoding tests share the records Inner and
 * Sample, whose decodeValue overloads list their JSON keys and are found through the records'
 * namespace. A Document only views its text, so the inputs are string literals or named strings
 * that outlive the parse.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace korvel {
namespace {

// ---------------------------------------------------------------------------
// Syntax

TEST(JsonReaderTest, ReportsSyntaxErrorsByWhatWasExpected) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each input breaks inside its first value, before any trailing text could matter, which is why
  // one expected message serves both modes. A text that merely stops early gets the end-of-input
  // message even within a literal ("tru") or a number ("-", "1E"), while a wrong byte is named
  // along with what the reader was looking for at that point. In the last entry the byte-order
  // mark is reported by its first byte alone, 0xEF, shown as the character U+00EF.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"agentId":"a)", "unexpected end of JSON input"},
      {R"({"agentId":)", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a" tx})", "invalid character 't' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1 tx]", "invalid character 't' after array element"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"[1, nul]", "invalid character ']' in literal null (expecting 'l')"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"1E", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", "invalid character '\u00ef' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    for (bool strict : {false, true}) {
      // c.in is a const lvalue, so the overloads deleted for temporary strings do not apply and
      // the call converts it to a string_view.
      auto parsed = strict ? json::parseStrict(c.in) : json::parse(c.in);
      // ASSERT rather than EXPECT, because the next line reads error(), which is meaningful only
      // on a failed result.
      ASSERT_FALSE(parsed.has_value()) << testing::PrintToString(c.in);
      EXPECT_EQ(parsed.error().message(), c.want) << testing::PrintToString(c.in) << (strict ? " strict" : "");
    }
  }
}

TEST(JsonReaderTest, AnswersIgnoreWhatFollowsTheFirstValueButStrictTextDoesNot) {
  struct Case {
    std::string in;
    std::string strictError;  // empty: accepted in strict mode too
  };
  // The last entry shows where a number ends: a leading 0 is a complete literal, so "01" is the
  // value 0 followed by the stray text "1". The lenient mode accepts it, and the strict mode
  // complains about the "1" as trailing text rather than about the number.
  const Case cases[] = {
      {R"(  {"a":1}  )", ""},
      {"\r\n[true]\n", ""},
      {R"({"a":1} trailing)", "invalid character 't' after top-level value"},
      {R"({"a":1}{"a":2})", "invalid character '{' after top-level value"},
      {R"({"a":1},)", "invalid character ',' after top-level value"},
      {"\"s\" \"t\"", "invalid character '\"' after top-level value"},
      {"null x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
  };
  for (const Case& c : cases) {
    auto answer = json::parse(c.in);
    // The streamed operands are evaluated only when the expectation fails, so error() is not
    // called on a successful result.
    EXPECT_TRUE(answer.has_value()) << c.in << ": " << answer.error().message();
    auto strict = json::parseStrict(c.in);
    if (c.strictError.empty()) {
      EXPECT_TRUE(strict.has_value()) << c.in << ": " << strict.error().message();
    } else {
      ASSERT_FALSE(strict.has_value()) << c.in;
      EXPECT_EQ(strict.error().message(), c.strictError) << c.in;
    }
  }
}

// Walks one object by hand. "b" occurs twice and "B" differs from it only in case, yet all are
// listed separately: overwriting duplicates and ignoring letter case belong to decodeObject, not
// to iteration.
TEST(JsonReaderTest, KeepsMembersInOrderWithDuplicates) {
  auto doc = json::parse(R"({"b":1,"a":[true,null,"x"],"B":{"c":-2.5e3},"b":"again"})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  json::Value root = doc->root();
  ASSERT_EQ(root.kind(), json::Kind::object);
  std::vector<std::string> keys;
  std::vector<json::Kind> kinds;
  for (json::Value member : root.children()) {
    // The key must be copied into a string here, because the view returned by key() ends with the
    // next key() call on the same Document.
    keys.emplace_back(member.key());
    kinds.push_back(member.kind());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "B", "b"}));
  EXPECT_EQ(kinds,
            (std::vector<json::Kind>{json::Kind::number, json::Kind::array, json::Kind::object, json::Kind::string}));

  // The iterator may outlive the temporary Children it comes from, since it holds just the
  // Document pointer and offsets into the text. It starts at the first "b", and one step takes it
  // to "a".
  auto it = root.children().begin();
  ++it;
  std::vector<json::Kind> items;
  for (json::Value item : (*it).children()) {
    items.push_back(item.kind());
    EXPECT_EQ(item.key(), "");
  }
  EXPECT_EQ(items, (std::vector<json::Kind>{json::Kind::boolean, json::Kind::null, json::Kind::string}));
  // From "a" to "B", skipping the whole array. The iterations over the array's items in between
  // used other iterators, so they did not move this one.
  ++it;
  json::Value inner = *(*it).children().begin();
  // The same value read both ways: text() gives the literal exactly as written, and number()
  // converts it, -2.5e3 becoming -2500.
  EXPECT_EQ(inner.text(), "-2.5e3");
  EXPECT_EQ(inner.number(), -2500.0);
}

TEST(JsonReaderTest, ReadsUnicodeLikeTheControlPlane) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Raw string literals hand the backslash escapes to the reader, whereas ordinary literals put
  // the bytes themselves into the text. A surrogate pair joins into one character: d83d gives 0x3d
  // * 0x400 = 0xf400, de00 adds 0x200, and 0x10000 on top makes U+1F600. Unpaired surrogates and
  // invalid UTF-8 become U+FFFD instead of failing the parse, and an escape following a lone high
  // surrogate is still read by itself, hence the "A". The entry with a NUL gives its length, as a
  // string built from a bare literal would stop at that byte.
  const Case cases[] = {
      {R"("\u003c\u0026\u003e")", "<&>"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\u00e9\/\"\\\b\f\n\r\t")", "\u00e9/\"\\\b\f\n\r\t"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"\xff\"", "\uFFFD"},            // invalid byte
      {"\"a\xc3\"", "a\uFFFD"},          // cut short
      {R"("\ud800x")", "\uFFFDx"},       // lone high surrogate
      {R"("\udc00")", "\uFFFD"},         // lone low surrogate
      {R"("\ud800\u0041")", "\uFFFDA"},  // high surrogate, then no low
      {R"("\\ud800")", "\\ud800"},       // an escaped backslash, not an escape
      {"\"\u2028\U0001F600\"", "\u2028\U0001F600"},
  };
  for (const Case& c : cases) {
    auto doc = json::parseStrict(c.in);
    ASSERT_TRUE(doc.has_value()) << c.in << ": " << doc.error().message();
    ASSERT_EQ(doc->root().kind(), json::Kind::string);
    EXPECT_EQ(doc->root().text(), c.want) << c.in;
  }
}

// `depth` containers, each inside the one before: arrays ('['), objects
// with one member ('{') or the two in turn ('~', an array outermost).
std::string nested(size_t depth, char shape) {
  std::string open;
  std::string close;
  for (size_t level = 0; level < depth; ++level) {
    // In the '~' shape the odd levels are objects, so depth 3 yields [{"k":[]}].
    const bool object = shape == '{' || (shape == '~' && level % 2 == 1);
    const bool innermost = level + 1 == depth;
    // The innermost object is opened without a key, because {"k":} would lack a value and fail as
    // a syntax error before the depth could matter.
    open += object ? (innermost ? "{" : R"({"k":)") : "[";
    // Closers go in at the front, so that they end up in the reverse order of the openers; this
    // matters when the two kinds alternate.
    close.insert(close.begin(), object ? '}' : ']');
  }
  return open + close;
}

TEST(JsonReaderTest, NestingIsReadWithoutRecursionUpToTheLimit) {
  for (char shape : {'[', '{', '~'}) {
    SCOPED_TRACE(std::string("shape ") + shape);
    // The limit is inclusive: exactly maxNestingDepth containers must still parse. The text is a
    // named string because doc views it throughout the loop below.
    const std::string deepest = nested(json::maxNestingDepth, shape);
    auto doc = json::parseStrict(deepest);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    size_t levels = 0;
    // Steps down through the first child of each container, counting one level per step. The
    // innermost container is empty and has no child to move to, so it is counted in the body just
    // before the break, which skips the loop's own increment: for depth 3, two steps and then one
    // more make 3.
    for (json::Value v = doc->root(); v.kind() == json::Kind::array || v.kind() == json::Kind::object; ++levels) {
      auto children = v.children();
      if (children.begin() == children.end()) {
        ++levels;
        break;
      }
      v = *children.begin();
    }
    EXPECT_EQ(levels, json::maxNestingDepth);

    // One level over the limit checks the boundary itself, and the far deeper text must end in the
    // same error rather than in an exhausted stack. The braces around 200000 give both list items
    // the type size_t, which the loop needs to deduce a single element type.
    for (size_t depth : {json::maxNestingDepth + 1, size_t{200000}}) {
      for (bool strict : {false, true}) {
        const std::string text = nested(depth, shape);
        auto deeper = strict ? json::parseStrict(text) : json::parse(text);
        ASSERT_FALSE(deeper.has_value()) << depth;
        EXPECT_EQ(deeper.error().message(), "exceeded max depth") << depth;
      }
    }
  }
}

// A Document views its text: one made from a temporary would dangle.
template <class T>
concept Parsable = requires(T&& text) {
  // For an rvalue std::string the deleted template is an exact match and beats the conversion to
  // string_view, so the expression is ill-formed and the concept is false instead of the build
  // breaking. For a const std::string& the type S is deduced as a reference, the constraint
  // rejects the template, and the string_view overload is used.
  json::parse(std::forward<T>(text));
  json::parseStrict(std::forward<T>(text));
};
static_assert(!Parsable<std::string>);
static_assert(Parsable<const std::string&>);
static_assert(Parsable<std::string_view>);

TEST(JsonReaderTest, ValuesCanBeReadAgain) {
  auto doc = json::parse(R"({"a":[1,{"b":"x\u00e9"}],"c":2})");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // Both passes use the same Document, whose key and string buffers and remembered container end
  // change while reading. The second pass must see the same members in spite of what the first
  // left there.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> seen;
    for (json::Value member : doc->root().children()) {
      seen.emplace_back(member.key());
      // Scalars such as the 1 in the array, or the value of "c", have no children, so the inner
      // loops simply do nothing for them.
      for (json::Value item : member.children()) {
        // key() and text() can be used in one expression, in either order of evaluation, because
        // the Document keeps a separate buffer for each.
        for (json::Value inner : item.children())
          seen.push_back(std::string(inner.key()) + "=" + std::string(inner.text()));
      }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b=x\u00e9", "c"})) << pass;
  }
}

// ---------------------------------------------------------------------------
// Typed decoding

struct Inner {
  std::string label{};
  int64_t count = 0;
  bool operator==(const Inner&) const = default;
};

// Has to stay in the namespace of Inner: the templates in the header call decodeValue unqualified
// and find this overload by argument-dependent lookup when they are instantiated for Inner.
// Passing `name` on lets a type error mention the key the record was found under, as in the
// "nested" case further down.
Status decodeValue(json::Value v, Inner& out, std::string_view name) {
  return json::decodeObject(v, {json::field("label", out.label), json::field("count", out.count)}, name);
}

// Has a member for each form of field the reader decodes: the scalar types, a list of scalars, an
// optional record, a plain record and a list of records. The defaulted comparison lets a test
// check the whole record at once, so a field touched by mistake shows up too.
struct Sample {
  std::string name{};
  bool on = false;
  int64_t port = 0;
  uint64_t size = 0;
  double ratio = 0;
  std::vector<std::string> tags{};
  std::optional<Inner> extra{};
  Inner nested{};
  std::vector<Inner> items{};
  bool operator==(const Sample&) const = default;
};

Status decodeValue(json::Value v, Sample& out, std::string_view name) {
  // Each field() captures a reference to a member of `out`, so decoding writes straight into the
  // caller's record. Members decoded before a failure therefore keep their new values.
  return json::decodeObject(
      v,
      {json::field("name", out.name), json::field("on", out.on), json::field("port", out.port),
       json::field("size", out.size), json::field("ratio", out.ratio), json::field("tags", out.tags),
       json::field("extra", out.extra), json::field("nested", out.nested), json::field("items", out.items)},
      name);
}

TEST(JsonDecodeTest, FillsRecords) {
  struct Case {
    std::string name;
    std::string in;
    Sample want;
  };
  // The integer entries sit at the very ends of their ranges, where going through a double would
  // lose digits. A repeated "tags" replaces the list, but a repeated "nested" is decoded into the
  // same Inner, so the label from the first and the count from the second both remain. Negative
  // zero needs no entry for ratio in the expected record, because -0.0 compares equal to 0.
  const Case cases[] = {
      {"all fields",
       R"({"name":"mc","on":true,"port":25565,"size":18446744073709551615,"ratio":0.25,"tags":["a","b"],)"
       R"("extra":{"label":"x","count":-3},"nested":{"count":9223372036854775807},)"
       R"("items":[{"label":"p"},{"count":2},{}]})",
       Sample{"mc",
              true,
              25565,
              UINT64_MAX,
              0.25,
              {"a", "b"},
              Inner{"x", -3},
              Inner{"", INT64_MAX},
              {Inner{"p", 0}, Inner{"", 2}, Inner{}}}},
      {"keys in any order and any letter case", R"({"PORT":1,"Name":"n","oN":true,"ITEMS":[{"LABEL":"l"}]})",
       Sample{.name = "n", .on = true, .port = 1, .items = {Inner{"l", 0}}}},
      {"unknown keys of every kind", R"({"zzz":{"a":[1,{"b":null}]},"name":"x","yyy":[[]],"n":1e300})",
       Sample{.name = "x"}},
      {"later duplicates win", R"({"name":"a","NAME":"b","port":1,"port":2,"tags":["x"],"tags":["y"]})",
       Sample{.name = "b", .port = 2, .tags = {"y"}}},
      {"records merge across duplicates", R"({"nested":{"label":"a"},"nested":{"count":1}})",
       Sample{.nested = Inner{"a", 1}}},
      {"integral values for a number", R"({"ratio":3})", Sample{.ratio = 3}},
      {"negative zero and extremes", R"({"port":-9223372036854775808,"ratio":-0.0,"size":0})",
       Sample{.port = INT64_MIN}},
      {"empty object", "{}", Sample{}},
      {"top-level null", "null", Sample{}},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, since keys missing from the input leave their fields as they
    // were.
    Sample got;
    auto decoded = json::decode(c.in, got);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(JsonDecodeTest, PrefersTheExactKeyOverAnotherCase) {
  struct TwoCases {
    std::string lower;
    std::string upper;
  };
  struct Case {
    std::string in;
    std::string lower;
    std::string upper;
  };
  // Two fields whose keys differ only in case. "Id" equals neither, so it goes to the one listed
  // first, "id"; were the fields passed to decodeObject in the other order, that entry would fill
  // `upper` instead.
  const Case cases[] = {
      {R"({"ID":"u"})", "", "u"},
      {R"({"id":"l"})", "l", ""},
      {R"({"Id":"f"})", "f", ""},  // no exact match: the first field that folds
      {R"({"ID":"u","id":"l"})", "l", "u"},
  };
  for (const Case& c : cases) {
    TwoCases got;
    // The Document can be moved out of the temporary result because its text lives in c.in, not in
    // the result.
    json::Document doc = json::parse(c.in).value();
    auto decoded = json::decodeObject(doc.root(), {json::field("id", got.lower), json::field("ID", got.upper)});
    ASSERT_TRUE(decoded.has_value()) << c.in;
    EXPECT_EQ(got.lower, c.lower) << c.in;
    EXPECT_EQ(got.upper, c.upper) << c.in;
  }
}

TEST(JsonDecodeTest, NullLeavesScalarsAndRecordsButEmptiesListsAndOptionals) {
  // Every field starts with something other than its default, so that a field left alone can be
  // told from one that was reset.
  Sample got{"kept", true, 7, 8, 0.5, {"t"}, Inner{"x", 1}, Inner{"n", 2}, {Inner{}}};
  auto decoded = json::decode(
      R"({"name":null,"on":null,"port":null,"size":null,"ratio":null,"nested":null,"tags":null,"extra":null,"items":null})",
      got);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(got, (Sample{"kept", true, 7, 8, 0.5, {}, std::nullopt, Inner{"n", 2}, {}}));
}

TEST(JsonDecodeTest, WrongTypesFailTheWholeDecode) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Integer fields go by the form of the literal, not its value: 1.0, 1e2 and 2E0 are whole
  // numbers and still fail. The out-of-range entries are one step past the limits, such as
  // 9223372036854775808 against a maximum of 9223372036854775807. An element of a list is reported
  // under the list's key ("tags"), but a member of a record inside a list under its own key
  // ("count").
  const Case cases[] = {
      {R"({"name":1})", R"(json: cannot decode number into string field "name")"},
      {R"({"name":["a"]})", R"(json: cannot decode array into string field "name")"},
      {R"({"on":"true"})", R"(json: cannot decode string into boolean field "on")"},
      {R"({"on":1})", R"(json: cannot decode number into boolean field "on")"},
      {R"({"port":"25565"})", R"(json: cannot decode string into integer field "port")"},
      {R"({"port":1.0})", R"(json: cannot decode number 1.0 into integer field "port")"},
      {R"({"port":1e2})", R"(json: cannot decode number 1e2 into integer field "port")"},
      {R"({"port":2E0})", R"(json: cannot decode number 2E0 into integer field "port")"},
      {R"({"port":9223372036854775808})",
       R"(json: cannot decode number 9223372036854775808 into integer field "port")"},
      {R"({"port":-9223372036854775809})",
       R"(json: cannot decode number -9223372036854775809 into integer field "port")"},
      {R"({"port":true})", R"(json: cannot decode boolean into integer field "port")"},
      {R"({"size":-1})", R"(json: cannot decode number -1 into unsigned integer field "size")"},
      {R"({"size":18446744073709551616})",
       R"(json: cannot decode number 18446744073709551616 into unsigned integer field "size")"},
      {R"({"ratio":"0.5"})", R"(json: cannot decode string into number field "ratio")"},
      {R"({"tags":"a"})", R"(json: cannot decode string into array field "tags")"},
      {R"({"tags":[1]})", R"(json: cannot decode number into string field "tags")"},
      {R"({"nested":[]})", R"(json: cannot decode array into object field "nested")"},
      {R"({"extra":"x"})", R"(json: cannot decode string into object field "extra")"},
      {R"({"items":[{"count":"1"}]})", R"(json: cannot decode string into integer field "count")"},
      {R"({"name":"ok","port":"bad","on":true})", R"(json: cannot decode string into integer field "port")"},
      {"[]", "json: cannot decode array into object"},
      {"\"text\"", "json: cannot decode string into object"},
      {"42", "json: cannot decode number into object"},
  };
  for (const Case& c : cases) {
    Sample got;
    auto decoded = json::decode(c.in, got);
    ASSERT_FALSE(decoded.has_value()) << c.in;
    EXPECT_EQ(decoded.error().message(), c.want) << c.in;
  }
}

TEST(JsonDecodeTest, NumbersBeyondADoubleFailOnlyWhereDecoded) {
  // About 7.8e399, well past the largest double of about 1.8e308, but written without an exponent,
  // so the size has to come from the count of digits.
  const std::string digits400(400, '7');
  struct Case {
    std::string in;
    std::string want;  // empty: decodes
  };
  // Which error appears depends on the double range first: 400 digits are out of range whatever
  // the field, while 300 nines still fit a double and so fail as an unsuitable integer. Both quote
  // 32 digits and then "...". As for the huge exponents, 18446744073709551615 is 2^64 - 1 and
  // would wrap to -1 in a signed 64-bit integer, turning an enormous number into 0.1.
  const Case cases[] = {
      {R"({"on":true,"x":1e400})", ""},
      {R"({"on":true,"x":-1e400,"y":[1E+99999999999999999999]})", ""},
      {R"({"on":true,"x":)" + digits400 + "}", ""},
      {R"({"on":true,"x":{"y":[)" + digits400 + ".5e9]}}", ""},
      {R"({"ratio":1e-400})", ""},  // too small reads as zero
      {R"({"ratio":1e400})", "json: number 1e400 is out of range"},
      {R"({"ratio":-1.5e999})", "json: number -1.5e999 is out of range"},
      {R"({"port":1e400})", "json: number 1e400 is out of range"},
      {R"({"name":1e400})", "json: number 1e400 is out of range"},
      {R"({"tags":[1e400]})", "json: number 1e400 is out of range"},
      {R"({"port":)" + digits400 + "}", "json: number " + digits400.substr(0, 32) + "... is out of range"},
      {R"({"size":)" + std::string(300, '9') + "}",
       "json: cannot decode number " + std::string(32, '9') + R"(... into unsigned integer field "size")"},
      // Exponents past 64 bits: read as what they are, not as wrapped around.
      {R"({"ratio":1e18446744073709551615})", "json: number 1e18446744073709551615 is out of range"},
      {R"({"ratio":-0.5E+36893488147419103231})", "json: number -0.5E+36893488147419103231 is out of range"},
      {R"({"ratio":1e-18446744073709551615})", ""},
      {R"({"on":true,"x":1e18446744073709551615})", ""},
      // Ignored inside a used object, used inside an array of objects.
      {R"({"nested":{"label":"a","x":1e400},"items":[{"y":[1e400]}]})", ""},
      {R"({"items":[{"count":1},{"count":1e400}]})", "json: number 1e400 is out of range"},
      // The answer itself a number, or an array of them.
      {"1e400", "json: number 1e400 is out of range"},
      {"-1e18446744073709551615", "json: number -1e18446744073709551615 is out of range"},
      {"[1e400]", "json: cannot decode array into object"},
  };
  for (const Case& c : cases) {
    Sample got;
    auto decoded = json::decode(c.in, got);
    if (c.want.empty()) {
      EXPECT_TRUE(decoded.has_value()) << c.in.substr(0, 60) << ": " << decoded.error().message();
      // Holds for each accepted input, as ratio is either absent or too small for a double and
      // read as 0.
      EXPECT_EQ(got.ratio, 0) << c.in.substr(0, 60);
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.in.substr(0, 60);
      EXPECT_EQ(decoded.error().message(), c.want) << c.in.substr(0, 60);
    }
  }
}

TEST(JsonDecodeTest, NumbersBeyondADoubleFailAsScalarsAndListsAtTheTopLevel) {
  for (std::string_view in : {"1e400", "-1e400", "1e18446744073709551615", "[1e400]", "[0,-1e400]"}) {
    const bool list = in.starts_with('[');
    double number = 0;
    std::vector<double> numbers;
    int64_t integer = 0;
    auto decoded = list ? json::decode(in, numbers) : json::decode(in, number);
    ASSERT_FALSE(decoded.has_value()) << in;
    EXPECT_TRUE(decoded.error().message().ends_with(" is out of range")) << in << ": " << decoded.error().message();
    if (!list) {
      EXPECT_FALSE(json::decode(in, integer).has_value()) << in;
    }
    // A failed decode must not leave an infinity behind in the output. For the list inputs
    // `number` is not a target at all and stays 0 anyway.
    EXPECT_EQ(number, 0) << in;
  }
  // Starts at 1 so that the 0 checked below can only have come from the decode.
  double tiny = 1;
  ASSERT_TRUE(json::decode("1e-18446744073709551615", tiny).has_value());
  EXPECT_EQ(tiny, 0);
}

TEST(JsonDecodeTest, TheWholeTextIsCheckedBeforeAnythingIsDecoded) {
  // A wrong type early on does not hide broken text further on, and nothing
  // of the record is touched when the text is broken.
  Sample got;
  // The string for "port" comes first and would be a type error, but decode() runs parse() over
  // the whole value before decodeValue() sees any of it, so the later [1,} decides the message.
  auto decoded = json::decode(R"({"port":"x","name":"a","zzz":[1,}])", got);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), "invalid character '}' looking for beginning of value");
  EXPECT_EQ(got, Sample{});
}

TEST(JsonDecodeTest, SkipsIgnoredMembersOfAnyShape) {
  // One level short of the limit, because the object that holds it as a member adds the last one.
  std::string deep = std::string(json::maxNestingDepth - 1, '[') + std::string(json::maxNestingDepth - 1, ']');
  // Brackets and escaped quotes inside strings must not be taken for structure while an ignored
  // value is skipped. In "\\" the second backslash is itself escaped, so the quote after it does
  // close the string. "name" follows an ignored member in each text, so a skip that ends in the
  // wrong place would lose it.
  const std::string cases[] = {
      R"({"a":"s\"}]","name":"x"})",
      R"({"a":{"b":[{"c":"]}"},[],{}],"d":{}},"name":"x"})",
      R"({"a":[],"b":{},"name":"x","c":[[["\\"]]]})",
      R"({"a" : [ 1 , 2 ] , "name" : "x" , "b" : { "c" : null } })",
      R"({"a":)" + deep + R"(,"name":"x"})",
  };
  for (const std::string& in : cases) {
    Sample got;
    auto decoded = json::decode(in, got);
    ASSERT_TRUE(decoded.has_value()) << in.substr(0, 60) << ": " << decoded.error().message();
    EXPECT_EQ(got, Sample{.name = "x"}) << in.substr(0, 60);
  }
}

TEST(JsonDecodeTest, StrictDecodingRejectsTrailingTextAndByteOrderMarks) {
  Sample got;
  EXPECT_TRUE(json::decodeStrict(" {\"name\":\"a\"}\n", got).has_value());
  EXPECT_EQ(got.name, "a");
  EXPECT_FALSE(json::decodeStrict("{\"name\":\"a\"} {}", got).has_value());
  EXPECT_FALSE(json::decodeStrict("\xEF\xBB\xBF{\"name\":\"a\"}", got).has_value());
  // The same trailing {} that strict decoding refused is ignored here, and the record still
  // holding "a" is overwritten with "b".
  EXPECT_TRUE(json::decode("{\"name\":\"b\"} {}", got).has_value());
  EXPECT_EQ(got.name, "b");
}

}  // namespace
}  // namespace korvel
