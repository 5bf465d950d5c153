#include "base/path.h"

namespace korvel {

PathStyle nativePathStyle() { return PathStyle::posix; }

}  // namespace korvel
