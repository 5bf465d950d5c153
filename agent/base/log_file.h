#pragma once

// The log file of an agent without a console ("agent.log" beside the state
// file): lines are appended, and the file is kept at most `limit` bytes by
// one rollover: before a line that would take it past the limit, the file
// becomes "<path>.1" (replacing an older one) and a new file starts. A
// single line longer than the limit is still written whole, to a fresh
// file. The file is created with the agent's data-file protection and kept
// open between lines. Not thread-safe on its own: the log serialises calls.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace korvel {

// The file name of the agent's log beside its state file.
inline constexpr std::string_view logFileName = "agent.log";

// Where the log file of an agent with state file `statePath` lives.
std::string logFilePath(std::string_view statePath);

class LogFile {
 public:
  static constexpr int64_t defaultLimit = int64_t{1} << 20;  // 1 MiB

  explicit LogFile(std::string path, int64_t limit = defaultLimit);

  // Appends `line` (written as given), rolling the file over first when it
  // would grow past the limit. The folder is created when missing. When the
  // rollover's rename fails (another program holds the file), the line is
  // appended anyway rather than lost, and the rollover is tried again with
  // the next line.
  Status write(std::string_view line);

  const std::string& path() const { return path_; }

 private:
  Status open();

  std::string path_;
  int64_t limit_;
  int64_t size_ = 0;
  std::unique_ptr<File> file_;
};

}  // namespace korvel
