#include "update/launch.h"

namespace korvel {

namespace {

// The name part of a NAME=value entry. Windows keeps per-drive folders in
// entries such as "=C:=C:\dir", whose name begins with '='; the name runs to
// the first '=' after the first character.
std::string_view entryName(std::string_view entry) {
  size_t equals = entry.find('=', 1);
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

}  // namespace

std::vector<std::string> withEnvironmentEntry(std::vector<std::string> environment, std::string_view name,
                                              std::string_view value) {
  std::erase_if(environment, [name](const std::string& entry) { return sameEnvironmentName(entryName(entry), name); });
  std::string entry(name);
  entry += '=';
  entry.append(value);
  environment.push_back(std::move(entry));
  return environment;
}

}  // namespace korvel
