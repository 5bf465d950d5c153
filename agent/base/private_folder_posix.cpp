#include "base/private_folder.h"

namespace korvel {

Result<std::vector<std::string>> securePrivateFolder(const std::string& /*folder*/) {
  return std::vector<std::string>{};
}

}  // namespace korvel
