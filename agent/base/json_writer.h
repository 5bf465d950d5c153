#pragma once

// JSON as the agent speaks it.
//
// JsonWriter produces compact text (no white space between tokens) with the
// escaping the control plane expects: besides the usual escapes, "<", ">",
// "&", U+2028 and U+2029 are written as \u escapes and bytes that are not
// valid UTF-8 as \ufffd. Integers are exact over the full 64-bit ranges;
// doubles take the shortest form that reads back to the same value. NaN and
// the infinities cannot be written and make the writer fail.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::json {

// Appends `text` as a JSON string, quotes included.
void appendString(std::string& out, std::string_view text);

// Appends a number in its shortest round-trip form; fails for NaN and the
// infinities, leaving `out` unchanged.
Status appendNumber(std::string& out, double value);

// Writes one JSON value, compactly, to the end of a caller's string. Commas
// and colons are placed automatically: inside an object call key() before
// each member's value. The first failure (a number JSON cannot hold) is kept
// and reported by status(); later calls are still accepted so callers can
// write a whole record and check once.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void integer(int64_t value);
  void unsignedInteger(uint64_t value);
  void number(double value);
  void null();

  // Success, or the first error met while writing.
  const Status& status() const { return status_; }

 private:
  void separate();

  std::string& out_;
  bool needComma_ = false;
  Status status_;
};

}  // namespace korvel::json
