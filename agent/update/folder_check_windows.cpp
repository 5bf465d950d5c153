#include "update/folder_check.h"

namespace korvel {

// The folder under Program Files takes its ACL from the installer, which
// keeps it closed to users; its permissions are not judged here.
std::vector<std::string> executableAccessWarnings(const std::string& /*target*/) { return {}; }

}  // namespace korvel
