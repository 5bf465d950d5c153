// The identity file, as found on disk after whatever happened to it. What
// loads is a complete identity, and what the agent writes reads back the
// same, byte for byte when written again. The input is the file's bytes.
// The same bytes, and the loaded base URL, also go through what puts text
// from outside into a log line: the escaping lets no control, bidirectional
// control or invalid UTF-8 through, and a URL shows none of its user
// information.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "controlplane/identity.h"
#include "net/url.h"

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

// Code points a terminal acts on or reorders by, listed here on their own
// rather than taken from the escaping: C0, DEL, C1, the line and paragraph
// separators, the byte-order mark and the bidirectional controls.
bool actsOnTheTerminal(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
  if (c == 0x2028 || c == 0x2029 || c == 0xFEFF) return true;
  if (c == 0x061C || c == 0x200E || c == 0x200F) return true;
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void checkLogLine(std::string_view message) {
  const std::string line = formatLogLine(message, std::chrono::system_clock::time_point());
  if (line.empty() || line.back() != '\n') violated("a log line does not end with its line feed");
  const std::string_view body(line.data(), line.size() - 1);
  for (size_t i = 0; i < body.size();) {
    DecodedRune r = decodeUtf8(body, i);
    if (!r.valid) violated("a log line holds invalid UTF-8:", body);
    if (actsOnTheTerminal(r.rune)) violated("a log line holds a control character:", escapeControls(body));
    i += r.size;
  }
}

// Everything between "://" and the last '@' before the next '/' is user
// information, however malformed the rest; when it is long enough to be
// told apart from the rest of the text, no text that quotes the URL for a
// log line may show it, raw or escaped.
void checkUrlRedaction(std::string_view text) {
  const size_t slashes = text.find("://");
  if (slashes == std::string_view::npos || text.substr(0, slashes).find_first_of("/?#") != std::string_view::npos) {
    return;
  }
  const size_t start = slashes + 3;
  const size_t at = text.substr(0, std::min(text.find('/', start), text.size())).rfind('@');
  if (at == std::string_view::npos || at < start) return;
  const std::string_view secret = text.substr(start, at - start);
  if (secret.size() < 4) return;
  // The secret is told apart only when nothing else spells it: not the
  // rest of the text, not the marker and what follows it ("xxxxx" itself),
  // raw or in the escaped form a quoted error shows them in.
  const std::string quoted = quote(secret);
  const std::string escaped = quoted.substr(1, quoted.size() - 2);
  for (const std::string& innocent :
       {std::string(text.substr(0, start)) + std::string(text.substr(at)), "xxxxx" + std::string(text.substr(at))}) {
    for (const std::string& form : {innocent, quote(innocent)}) {
      if (form.find(secret) != std::string::npos || form.find(escaped) != std::string::npos) return;
    }
  }
  auto shows = [&](const std::string& shown) {
    return shown.find(secret) != std::string::npos || shown.find(escaped) != std::string::npos;
  };
  if (shows(redactedUrlText(text))) violated("the redacted URL shows its user information:", text);
  // A parse error, strict or not, quotes the redacted text; its reason
  // holds fixed words and at most a character or an escape of the rest.
  for (UrlStrictness strictness : {UrlStrictness::lenient, UrlStrictness::strict}) {
    auto parsed = parseUrl(text, strictness);
    if (!parsed && !parsed.error().message().starts_with("parse " + quote(redactedUrlText(text)) + ": ")) {
      violated("a URL's parse error does not quote the redacted text:", text);
    }
    if (parsed && shows(parsed->redacted())) violated("a parsed URL shows its user information:", text);
  }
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
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkLogLine(input);
  checkUrlRedaction(input);

  auto loaded = loadIdentity(found);
  if (!loaded) {
    if (loaded.error().message().size() > 300) violated("the error text grows with the file");
    checkLogLine(loaded.error().message());
    return 0;
  }
  checkUrlRedaction(loaded->apiUrl);
  if (!loaded->valid()) violated("an incomplete identity loaded");
  // The token goes into a header line of every later request.
  if (loaded->deviceToken.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    violated("a device token holding CR, LF or NUL loaded");
  }

  if (auto saved = saveIdentity(written, *loaded); !saved) violated("a loaded identity cannot be saved");
  auto back = loadIdentity(written);
  if (!back) violated("a saved identity does not load:", back.error().message());
  const bool utf8 = validUtf8(loaded->agentId) && validUtf8(loaded->deviceToken) && validUtf8(loaded->apiUrl);
  if (utf8 && !(*back == *loaded)) violated("a saved identity reads back different");
  const std::string first = contents(written);
  if (auto again = saveIdentity(written, *back); !again) violated("a reloaded identity cannot be saved");
  if (contents(written) != first) violated("saving what was read back writes other bytes");
  return 0;
}
