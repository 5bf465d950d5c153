#pragma once

// Base64 in the standard alphabet with '=' padding: the form of HTTP Basic
// credentials and of the update hand-over's arguments that are not text.

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The bytes in base64, padded to a multiple of four characters ("" for none).
std::string encodeBase64(std::string_view bytes);

// The bytes a base64 text stands for; nothing unless its length is a
// multiple of four, every character is of the alphabet, and '=' appears only
// as the last one or two characters. Bits left over in a padded group are
// not checked.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace korvel
