#include "base/log.h"

#include <cstdio>
#include <cstdlib>

#include "base/platform.h"

namespace korvel {

std::string formatLogLine(std::string_view message, std::chrono::system_clock::time_point when) {
  std::tm tm = localTime(std::chrono::system_clock::to_time_t(when));
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(message, std::chrono::system_clock::now());
  writeStandardError(line);
}

void logFatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace korvel
