#include "update/swap_rename.h"
#include "base/files.h"

namespace korvel {

Status swapRename(const std::string& from, const std::string& to) { return renameDurably(from, to); }

}  // namespace korvel
