#include "base/private_folder.h"

namespace korvel {

Result<SecuredFolder> securePrivateFolder(const std::string& /*folder*/) { return SecuredFolder{}; }

}  // namespace korvel
