// The agent's command line (durations and integers included) and the
// helper's arguments, which travel as a JSON array in the environment from
// the agent through the update helper to the restarted agent. The input is
// the arguments, separated by NULs. Durations and integers that parse read
// back from their printed form; arguments read back from their encoding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/text.h"
#include "options.h"
#include "update/update.h"

namespace korvel {
namespace {

[[noreturn]] void violated(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s: %.*s\n", what, static_cast<int>(std::min<size_t>(detail.size(), 300)),
               detail.data());
  std::abort();
}

bool validUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    DecodedRune r = decodeUtf8(text, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

void checkValue(const std::string& text) {
  if (auto d = parseDuration(text)) {
    auto back = parseDuration(formatDuration(*d));
    if (!back || *back != *d) violated("a duration does not read back from its printed form", text);
  }
  if (auto n = parseInt64(text)) {
    auto back = parseInt64(std::to_string(*n));
    if (!back || *back != *n) violated("an integer does not read back from its printed form", text);
  }
}

}  // namespace
}  // namespace korvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= input.size();) {
    size_t end = std::min(input.find('\0', start), input.size());
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  Options defaults;
  defaults.api = "https://api.korvel.test";
  defaults.state = "agent.json";
  ParsedCommandLine parsed = parseCommandLine("korvel-agent", args, defaults);
  if (parsed.exitNow && parsed.exitStatus != 0 && parsed.exitStatus != 2) violated("odd exit status", input);
  if (!parsed.exitNow) {
    auto back = parseDuration(formatDuration(parsed.options.interval));
    if (!back || *back != parsed.options.interval) violated("the interval does not read back", input);
  }
  for (const std::string& arg : args) checkValue(arg);
  checkValue(std::string(input));

  // The helper's arguments.
  const bool utf8 = std::all_of(args.begin(), args.end(), [](const std::string& a) { return validUtf8(a); });
  std::vector<std::string> carried = decodeUpdateArguments(encodeUpdateArguments(args));
  if (utf8 && carried != args) violated("the helper's arguments do not read back", input);
  std::vector<std::string> read = decodeUpdateArguments(std::string(input));
  if (decodeUpdateArguments(encodeUpdateArguments(read)) != read) {
    violated("arguments read from the environment do not read back", input);
  }
  return 0;
}
