#include "options.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace korvel {

namespace {

enum class Kind { string, duration, integer };

struct OptionSpec {
  const char* name;
  Kind kind;
  const char* usage;  // null: accepted, but not listed in the usage text
};

// Sorted by name: the usage text lists them in this order. The unlisted
// ones are what an update hand-over passes between the agent, its helper
// and the restarted agent; an operator has no use for them, and the usage
// text stays as operators and their scripts know it.
constexpr OptionSpec kOptions[] = {
    {"api", Kind::string, "Korvel API URL"},
    {"apply-update", Kind::string, "internal update target"},
    {"interval", Kind::duration, "heartbeat interval"},
    {"name", Kind::string, "display name for this server"},
    {"state", Kind::string, "path to persistent agent identity"},
    {"update-grace", Kind::duration, nullptr},
    {"update-health", Kind::string, nullptr},
    {"update-id", Kind::string, nullptr},
    {"update-sha256", Kind::string, nullptr},
    {"update-undo", Kind::string, nullptr},
    {"wait-pid", Kind::integer, "internal process to replace"},
    {"wait-start", Kind::integer, nullptr},
};

// This build's hand-over mark (update/handover_mark.h): it leaves the health
// mark, and takes every option of kOptions. The helper of whichever build
// installs this one finds it in the executable's bytes; parseCommandLine
// reads it, so no linker drops it.
[[gnu::used]] constexpr char handOverMarkText[] =
    "KORVEL-AGENT-HANDOVER:1;options=api,apply-update,interval,name,state,update-grace,update-health,update-id,"
    "update-sha256,update-undo,wait-pid,wait-start";

const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& spec : kOptions) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

std::string* stringField(Options& options, std::string_view name) {
  if (name == "api") return &options.api;
  if (name == "apply-update") return &options.applyUpdate;
  if (name == "name") return &options.name;
  if (name == "state") return &options.state;
  if (name == "update-health") return &options.updateHealth;
  if (name == "update-id") return &options.updateID;
  if (name == "update-sha256") return &options.updateSHA256;
  if (name == "update-undo") return &options.updateUndo;
  return nullptr;
}

// Sets one option; the error is the reason shown after "invalid value".
std::optional<std::string> setOption(Options& options, const OptionSpec& spec, const std::string& value) {
  switch (spec.kind) {
    case Kind::string: *stringField(options, spec.name) = value; return std::nullopt;
    case Kind::duration: {
      auto d = parseDuration(value);
      if (!d) return "parse error";
      // The watch of an update cannot end before it began.
      if (std::string_view(spec.name) == "update-grace" && d->count() < 0) return "value out of range";
      (std::string_view(spec.name) == "interval" ? options.interval : options.updateGrace) = *d;
      return std::nullopt;
    }
    case Kind::integer: {
      auto n = parseInt64(value);
      if (!n) return n.error().message();
      (std::string_view(spec.name) == "wait-start" ? options.waitStart : options.waitPID) = *n;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view handOverMark() {
  // A read the compiler must make from the array itself.
  const volatile char* text = handOverMarkText;
  (void)text[0];
  return {handOverMarkText, sizeof handOverMarkText - 1};
}

std::vector<std::string> optionNames() {
  std::vector<std::string> names;
  for (const OptionSpec& spec : kOptions) names.emplace_back(spec.name);
  return names;
}

Result<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return fail("parse error");
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    else return fail("parse error");
    if (digit >= base) return fail("parse error");
    if (overflow) continue;
    if (value > (limit - digit) / base) {
      overflow = true;
      continue;
    }
    value = value * base + digit;
  }
  if (overflow) return fail("value out of range");
  if (negative) return static_cast<int64_t>(~value + 1);
  return static_cast<int64_t>(value);
}

std::string usageText(const std::string& program, const Options& defaults) {
  std::string out = "Usage of " + program + ":\n";
  for (const OptionSpec& spec : kOptions) {
    if (spec.usage == nullptr) continue;
    out += "  -";
    out += spec.name;
    switch (spec.kind) {
      case Kind::string: out += " string"; break;
      case Kind::duration: out += " duration"; break;
      case Kind::integer: out += " int"; break;
    }
    out += "\n    \t";
    out += spec.usage;
    switch (spec.kind) {
      case Kind::string: {
        Options copy = defaults;
        const std::string& value = *stringField(copy, spec.name);
        if (!value.empty()) out += " (default " + quote(value) + ")";
        break;
      }
      case Kind::duration: {
        Duration value = std::string_view(spec.name) == "interval" ? defaults.interval : defaults.updateGrace;
        if (value.count() != 0) out += " (default " + formatDuration(value) + ")";
        break;
      }
      case Kind::integer:
        if (defaults.waitPID != 0) out += " (default " + std::to_string(defaults.waitPID) + ")";
        break;
    }
    out += "\n";
  }
  return out;
}

ParsedCommandLine parseCommandLine(const std::string& program, std::span<const std::string> args,
                                   const Options& defaults) {
  (void)handOverMark();
  ParsedCommandLine result;
  result.options = defaults;
  auto failWith = [&](std::string message) {
    result.exitNow = true;
    result.exitStatus = 2;
    result.output = std::move(message) + "\n" + usageText(program, defaults);
    return result;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + arg);

    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionSpec* spec = findOption(name);
    if (spec == nullptr) {
      if (name == "h" || name == "help") {
        result.exitNow = true;
        result.exitStatus = 0;
        result.output = usageText(program, defaults);
        return result;
      }
      return failWith("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return failWith("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (auto reason = setOption(result.options, *spec, *value)) {
      return failWith("invalid value " + quote(*value) + " for flag -" + name + ": " + *reason);
    }
    if (std::find(result.given.begin(), result.given.end(), name) == result.given.end()) result.given.push_back(name);
  }
  return result;
}

}  // namespace korvel
