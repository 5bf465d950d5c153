#include "base/files.h"

#include <mutex>

#include "base/path.h"

namespace korvel {

Result<std::string> readFile(const std::string& path) {
  auto file = openFile(path);
  if (!file) return fail(file.error());
  std::string content;
  char buffer[8192];
  for (;;) {
    auto n = (*file)->read(buffer, sizeof buffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    content.append(buffer, *n);
  }
  return content;
}

Status writeFile(const std::string& path, std::string_view data, unsigned mode) {
  auto file = createFile(path, mode);
  if (!file) return fail(file.error());
  auto written = (*file)->write(data);
  auto closed = (*file)->close();
  if (!written) return written;
  return closed;
}

namespace {

std::mutex seamMutex;
FileStepSeam fileStepSeam;

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// True for "<base>.tmp-<digits>-<digits>", the names replaceFile gives its
// fresh files.
bool isTempNameOf(std::string_view name, std::string_view base) {
  if (!name.starts_with(base) || !name.substr(base.size()).starts_with(".tmp-")) return false;
  std::string_view rest = name.substr(base.size() + 5);
  size_t dash = rest.find('-');
  return dash != std::string_view::npos && allDigits(rest.substr(0, dash)) && allDigits(rest.substr(dash + 1));
}

}  // namespace

void setFileStepSeam(FileStepSeam seam) {
  std::lock_guard lock(seamMutex);
  fileStepSeam = std::move(seam);
}

int askFileStepSeam(std::string_view step, const std::string& path) {
  std::lock_guard lock(seamMutex);
  return fileStepSeam ? fileStepSeam(step, path) : 0;
}

Status removeLeftoverTempFiles(const std::string& path) {
  const std::string folder = dirName(path);
  const size_t slash = path.find_last_of(nativePathStyle() == PathStyle::windows ? "/\\" : "/");
  const std::string_view base = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  auto names = listFolder(folder);
  if (!names) {
    if (names.error().is(ErrorKind::notFound)) return {};
    return fail(names.error());
  }
  Status result;
  for (const std::string& name : *names) {
    if (!isTempNameOf(name, base)) continue;
    if (auto removed = removeFile(joinPath(folder, name)); !removed && result) result = removed;
  }
  return result;
}

}  // namespace korvel
