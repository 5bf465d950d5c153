// The identity file, as found on disk after whatever happened to it. What
// loads is a complete identity, and what the agent writes reads back the
// same, byte for byte when written again. The input is the file's bytes.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/text.h"
#include "controlplane/identity.h"

namespace korvel {
namespace {

[[noreturn]] void violated(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %s %.*s\n", what, static_cast<int>(std::min<size_t>(detail.size(), 300)),
               detail.data());
  std::abort();
}

std::string scratchFile(const char* name) {
  static const std::string dir = [] {
    char pattern[] = "/tmp/korvel-fuzz-identity-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return dir + "/" + name;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool validUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    DecodedRune r = decodeUtf8(text, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

}  // namespace
}  // namespace korvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  const std::string found = scratchFile("found.json");
  const std::string written = scratchFile("written.json");
  {
    std::ofstream out(found, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto loaded = loadIdentity(found);
  if (!loaded) {
    if (loaded.error().message().size() > 300) violated("the error text grows with the file");
    return 0;
  }
  if (!loaded->valid()) violated("an incomplete identity loaded");
  // The token goes into a header line of every later request.
  if (loaded->DeviceToken.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    violated("a device token holding CR, LF or NUL loaded");
  }

  if (auto saved = saveIdentity(written, *loaded); !saved) violated("a loaded identity cannot be saved");
  auto back = loadIdentity(written);
  if (!back) violated("a saved identity does not load:", back.error().message());
  const bool utf8 = validUtf8(loaded->AgentID) && validUtf8(loaded->DeviceToken) && validUtf8(loaded->APIURL);
  if (utf8 && !(*back == *loaded)) violated("a saved identity reads back different");
  const std::string first = contents(written);
  if (auto again = saveIdentity(written, *back); !again) violated("a reloaded identity cannot be saved");
  if (contents(written) != first) violated("saving what was read back writes other bytes");
  return 0;
}
