#pragma once

// The syntax check the JSON reader (base/json_reader.h) runs before it reads
// anything: one value, byte by byte, keeping nothing but the kind of each
// open container, so a malformed or hostile text is refused before any of
// it is decoded. Errors are phrased after what was expected where the
// offending byte stands ("invalid character 'x' looking for beginning of
// value", "unexpected end of JSON input", "exceeded max depth").

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace korvel::json {

// JSON's white space: blank, tab, line feed, carriage return.
bool isJsonSpace(char c);

// The first position from `pos` on that is not JSON white space.
size_t skipJsonSpace(std::string_view text, size_t pos);

// Where the value of a well-formed text starts and ends.
struct JsonSpan {
  size_t start = 0;
  size_t end = 0;
};

// Checks the one value at the front of `text` (after white space). With
// `strict`, only white space may follow it; otherwise what follows is not
// examined.
Result<JsonSpan> checkJson(std::string_view text, bool strict);

}  // namespace korvel::json
