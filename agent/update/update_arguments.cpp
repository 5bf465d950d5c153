#include "update/update_arguments.h"

#include <algorithm>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace korvel {

namespace {

constexpr std::string_view base64Marker = "base64:";

}  // namespace

std::string encodeUpdateArguments(const std::vector<std::string>& arguments) {
  const bool text = std::all_of(arguments.begin(), arguments.end(), [](const std::string& a) { return isUtf8(a); });
  std::string out(text ? "" : base64Marker);
  json::JsonWriter writer(out);
  writer.beginArray();
  for (const std::string& argument : arguments) writer.string(text ? argument : encodeBase64(argument));
  writer.endArray();
  return out;
}

std::vector<std::string> decodeUpdateArguments(const std::optional<std::string>& value) {
  if (!value || value->empty()) return {};
  std::string_view json = *value;
  const bool encoded = json.starts_with(base64Marker);
  if (encoded) json.remove_prefix(base64Marker.size());
  std::vector<std::string> arguments;
  if (!json::decodeStrict(json, arguments)) return {};
  if (encoded) {
    for (std::string& argument : arguments) {
      auto bytes = decodeBase64(argument);
      if (!bytes) return {};
      argument = std::move(*bytes);
    }
  }
  return arguments;
}

}  // namespace korvel
