#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/platform.h"
#include "base/text.h"

namespace korvel {

std::string formatLogLine(std::string_view message, std::chrono::system_clock::time_point when) {
  std::tm tm = localTime(std::chrono::system_clock::to_time_t(when));
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Messages carry text from servers and files (reason phrases, pairing
  // codes, versions): its control bytes are shown escaped, so the line
  // stays one line and nothing reaches the terminal raw. One line feed at
  // the end is the line's own.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line = stamp;
  line += escapeControls(message);
  line.push_back('\n');
  return line;
}

namespace {

std::mutex sinkMutex;
std::function<void(std::string_view)> logSink;

}  // namespace

void setLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(sinkMutex);
  logSink = std::move(sink);
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(message, std::chrono::system_clock::now());
  std::lock_guard lock(sinkMutex);
  if (logSink) {
    logSink(line);
    return;
  }
  writeStandardError(line);
}

void logFatal(std::string_view message) {
  logLine(message);
  // _Exit runs no exit handlers: the console gets its settings back here.
  restoreStandardStreams();
  std::_Exit(1);
}

}  // namespace korvel
