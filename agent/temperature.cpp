#include "temperature.h"

#include <charconv>
#include <limits>
#include <string>

#include "text.h"

namespace korvel {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<double> parseFloat(std::string_view text) {
  auto syntax = [&](std::string_view why) {
    return fail("parse number " + quote(text) + ": " + std::string(why));
  };
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return syntax("invalid syntax");
  if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equalsIgnoringCase(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // The sign was taken above, so what remains must start with a digit or
  // the point; from_chars would otherwise accept a second minus.
  char first = body.front();
  if (!((first >= '0' && first <= '9') || first == '.')) return syntax("invalid syntax");
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return syntax("value out of range");
  if (ec != std::errc() || end != body.data() + body.size()) return syntax("invalid syntax");
  return negative ? -value : value;
}

Result<double> parseTemperatureOutput(std::string_view output, std::string_view noSensorMessage) {
  std::string_view text = trimSpace(output);
  if (text.empty()) return fail(std::string(noSensorMessage));
  return parseFloat(text.substr(0, text.find('\n')));
}

}  // namespace korvel
