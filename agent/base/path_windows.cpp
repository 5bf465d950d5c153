#include "base/path.h"

namespace korvel {

PathStyle nativePathStyle() { return PathStyle::windows; }

}  // namespace korvel
