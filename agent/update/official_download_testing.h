#pragma once

// The update command the tests of the judgement and of the download start
// from, and the messages they expect. Only test programs include this header.

#include <cctype>
#include <string>
#include <string_view>

#include "update/official_download.h"

namespace korvel::update_testing {

inline const std::string host(officialDownloadHost);
inline const std::string goodURL = "https://" + host + "/downloads/korvel-agent-1.2.3.exe";
inline const std::string goodDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The official host's name in capitals.
inline std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

inline constexpr std::string_view invalidCommand = "invalid update command";
inline constexpr std::string_view notOfficial = "update URL is not an official Korvel download";
inline constexpr std::string_view badChecksum = "update checksum is invalid";

}  // namespace korvel::update_testing
