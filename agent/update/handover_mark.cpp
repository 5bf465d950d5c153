#include "update/handover_mark.h"

#include <algorithm>
#include <memory>

#include "base/files.h"

namespace korvel {

namespace {

// Longer than any mark this form will carry; a text past it is no mark.
constexpr size_t maxMarkText = 4096;
constexpr size_t readChunk = size_t{64} * 1024;
constexpr std::string_view optionsField = ";options=";

bool isNameCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

HandOverMark unmarkedBuild() { return HandOverMark{0, {"api", "interval", "name", "state"}}; }

std::optional<HandOverMark> parseHandOverMark(std::string_view rest) {
  rest = rest.substr(0, rest.find('\0'));
  HandOverMark mark;
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    if (digits == 6) return std::nullopt;
    mark.version = mark.version * 10 + (rest[digits] - '0');
    ++digits;
  }
  if (digits == 0 || mark.version == 0) return std::nullopt;
  rest.remove_prefix(digits);
  if (!rest.starts_with(optionsField)) return std::nullopt;
  rest.remove_prefix(optionsField.size());
  // Names up to the end or to a ';' that opens the fields later versions add.
  const std::string_view names = rest.substr(0, rest.find(';'));
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(names.find(',', start), names.size());
    const std::string_view name = names.substr(start, end - start);
    if (name.empty() || !std::all_of(name.begin(), name.end(), isNameCharacter)) return std::nullopt;
    mark.options.emplace_back(name);
    if (end == names.size()) break;
    start = end + 1;
  }
  return mark;
}

Result<std::optional<HandOverMark>> readHandOverMark(const std::string& path) {
  auto file = openFile(path);
  if (!file) return fail(file.error());
  std::unique_ptr<char[]> buffer(new char[readChunk]);
  // The bytes not yet judged: at most a chunk, and a mark begun in the
  // chunk before.
  std::string window;
  bool ended = false;
  while (!ended) {
    auto got = (*file)->read(buffer.get(), readChunk);
    if (!got) return fail(got.error());
    ended = *got == 0;
    window.append(buffer.get(), *got);
    size_t from = 0;
    size_t keepFrom = window.size() - std::min(window.size(), handOverMarkPrefix.size() - 1);
    for (;;) {
      const size_t at = window.find(handOverMarkPrefix, from);
      if (at == std::string::npos) break;
      const size_t text = at + handOverMarkPrefix.size();
      const size_t nul = window.find('\0', text);
      if (nul == std::string::npos && window.size() - text < maxMarkText && !ended) {
        keepFrom = at;  // the rest of this one comes with the next chunk
        break;
      }
      const size_t end = nul == std::string::npos ? window.size() : nul;
      if (end - text <= maxMarkText) {
        if (auto mark = parseHandOverMark(std::string_view(window).substr(text, end - text))) return mark;
      }
      from = at + 1;
    }
    window.erase(0, keepFrom);
  }
  return std::optional<HandOverMark>{};
}

std::vector<std::string> keepKnownOptions(const std::vector<std::string>& arguments,
                                          const std::vector<std::string>& known) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument.size() < 2 || argument[0] != '-' || argument == "--") {
      kept.insert(kept.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
      break;
    }
    const size_t dashes = argument[1] == '-' ? 2 : 1;
    const size_t equals = argument.find('=', dashes);
    const std::string name = argument.substr(dashes, equals == std::string::npos ? std::string::npos : equals - dashes);
    const bool valueFollows = equals == std::string::npos && i + 1 < arguments.size();
    if (std::find(known.begin(), known.end(), name) != known.end()) {
      kept.push_back(argument);
      if (valueFollows) kept.push_back(arguments[i + 1]);
    }
    if (valueFollows) ++i;
  }
  return kept;
}

}  // namespace korvel
