#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/text.h"

namespace korvel {

namespace {

constexpr uint64_t kMaxNanos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},                                          // U+03BC Greek small letter mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
};

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  const std::string original(text);
  auto invalid = [&] { return fail("time: invalid duration " + quote(original)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    // The integer part.
    uint64_t whole = 0;
    bool overflow = false;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (whole > (kMaxNanos - (s[i] - '0')) / 10) overflow = true;
      else whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    bool hadWhole = i > 0;
    if (overflow) return invalid();
    s.remove_prefix(i);

    // The fraction, kept as digits and a scale.
    uint64_t fraction = 0;
    double scale = 1;
    bool hadFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool saturated = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (saturated) continue;
        if (fraction > (kMaxNanos - 9) / 10) {
          saturated = true;  // further digits cannot change the result
          continue;
        }
        fraction = fraction * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      hadFraction = j > 0;
      s.remove_prefix(j);
    }
    if (!hadWhole && !hadFraction) return invalid();

    // The unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    if (u == 0) return fail("time: missing unit in duration " + quote(original));
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unitName) unit = &candidate;
    }
    if (unit == nullptr) {
      return fail("time: unknown unit " + quote(unitName) + " in duration " + quote(original));
    }

    if (whole > kMaxNanos / unit->nanos) return invalid();
    uint64_t value = whole * unit->nanos;
    if (fraction > 0) {
      value += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit->nanos) / scale));
      if (value > kMaxNanos) return invalid();
    }
    total += value;
    if (total > kMaxNanos) return invalid();
  }
  int64_t signedTotal = static_cast<int64_t>(total);
  return Duration(negative ? -signedTotal : signedTotal);
}

namespace {

// Writes v/10^prec with its fraction, trailing zeros dropped, in front of
// the text already at buf[w..]; returns the new start and v without its
// fractional digits.
size_t formatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t formatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  char buf[40];
  size_t w = sizeof buf;
  bool negative = n < 0;
  uint64_t u = negative ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);

  if (u < 1000000000) {
    // Below one second: one of ns, µs, ms with a fraction.
    int prec = 0;
    buf[--w] = 's';
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = formatFraction(buf, w, u, prec);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = formatFraction(buf, w, u, 9);
    w = formatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace korvel
