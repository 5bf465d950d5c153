#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"
#include "update/folder_check.h"

namespace korvel {

std::vector<std::string> executableAccessWarnings(const std::string& target) {
  std::vector<std::string> warnings;
  for (const std::string& path : {dirName(target), target}) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    PathAccess access{path, static_cast<unsigned>(st.st_mode & 07777), static_cast<long long>(st.st_uid)};
    if (auto warning = writableByOthersWarning(access, static_cast<long long>(::geteuid()))) {
      warnings.push_back(std::move(*warning));
    }
  }
  return warnings;
}

}  // namespace korvel
