/*
 * Appends log lines to a file opened on the first write, and renames it to ".1" when the next line
 * would pass the limit.
 */
#include "base/log_file.h"

#include "base/path.h"

namespace korvel {

std::string logFilePath(std::string_view statePath) {
  std::string dir = dirName(statePath);
  if (dir.empty() || dir == ".") return std::string(logFileName);
  return joinPath(dir, logFileName);
}

LogFile::LogFile(std::string path, int64_t limit) : path_(std::move(path)), limit_(limit) {}

Status LogFile::open() {
  if (auto made = makeDirs(dirName(path_)); !made) return made;
  auto file = openForAppend(path_, dataFileMode);
  if (!file) return fail(file.error());
  // Counts what earlier runs left in the file towards the limit.
  auto size = fileSize(path_);
  size_ = size ? *size : 0;
  file_ = std::move(*file);
  return {};
}

Status LogFile::write(std::string_view line) {
  if (!file_) {
    if (auto opened = open(); !opened) return opened;
  }
  const auto length = static_cast<int64_t>(line.size());
  // An empty file is not rolled over, so an oversized line is still written.
  if (size_ > 0 && size_ + length > limit_) {
    (void)file_->close();
    // Dropped before reopening, so that after a failed open the next write tries again.
    file_.reset();
    // When the rename fails the old file is opened again and keeps growing.
    (void)renameFile(path_, path_ + ".1");
    if (auto opened = open(); !opened) return opened;
  }
  auto written = file_->write(line);
  if (written) size_ += length;
  return written;
}

}  // namespace korvel
