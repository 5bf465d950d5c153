#include "base/files.h"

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

}  // namespace korvel
