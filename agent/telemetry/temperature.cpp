/*
 * Turns the text a temperature query printed into a number or an error. parseTemperatureOutput
 * trims the output and passes its first line to parseFloat, which handles the sign and the named
 * values itself and leaves the digits to from_chars. NaN and infinity count as numbers here, so a
 * caller has to check the range.
 */
#include "telemetry/temperature.h"

#include <charconv>
#include <limits>
#include <string>

#include "base/text.h"

namespace korvel {

Result<double> parseFloat(std::string_view text) {
  auto syntax = [&](std::string_view why) { return fail("parse number " + quote(text) + ": " + std::string(why)); };
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return syntax("invalid syntax");
  if (equalFoldAscii(body, "inf") || equalFoldAscii(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equalFoldAscii(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // The sign was taken above, so what remains must start with a digit or
  // the point; from_chars would otherwise accept a second minus.
  char first = body.front();
  if (!((first >= '0' && first <= '9') || first == '.')) return syntax("invalid syntax");
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return syntax("value out of range");
  // from_chars reports success even when it stops early, so the end is checked as well: "47,25"
  // yields 47 and stops at the comma.
  if (ec != std::errc() || end != body.data() + body.size()) return syntax("invalid syntax");
  return negative ? -value : value;
}

Result<double> parseTemperatureOutput(std::string_view output, std::string_view noSensorMessage) {
  std::string_view text = trimSpace(output);
  if (text.empty()) return fail(std::string(noSensorMessage));
  // Without a newline `find` returns npos and the whole text is taken.
  return parseFloat(text.substr(0, text.find('\n')));
}

}  // namespace korvel
