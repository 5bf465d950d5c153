#pragma once

// The identity store: the agent ID and device token issued at enrollment,
// and the control plane that issued them, kept in one small JSON file (the
// state file) from one run to the next. The store holds no copy: every load
// reads the file anew, every save replaces it whole (written beside it and
// renamed over it, so it is never seen half-written).

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/path.h"

namespace korvel {

// The agent's identity, copied by value. DeviceToken is a credential: it is
// written only to the state file and never to a log line or an error.
struct AgentIdentity {
  std::string agentId;      // "agentId"
  std::string deviceToken;  // "deviceToken"
  std::string apiUrl;       // "apiUrl": the base URL without trailing '/'

  // True when all three fields are non-empty; nothing else is examined.
  bool valid() const { return !agentId.empty() && !deviceToken.empty() && !apiUrl.empty(); }

  // True when the agent ID and the device token can go into a request as
  // they are: neither holds CR, LF or NUL, which in the Authorization header
  // would add headers of their own.
  bool sendable() const {
    constexpr std::string_view breaks("\r\n\0", 3);
    return agentId.find_first_of(breaks) == std::string::npos && deviceToken.find_first_of(breaks) == std::string::npos;
  }

  bool operator==(const AgentIdentity&) const = default;
};

// The state file used when none is given: "Korvel/agent.json" inside the
// per-user configuration directory, or "korvel-agent.json" in the working
// directory when there is none. Creates nothing.
std::string defaultStatePath();

// The default state path for a given per-user configuration directory (none
// or empty: the working directory), in the given path notation.
std::string statePathIn(const std::optional<std::string>& configDir, PathStyle style = nativePathStyle());

// The per-user configuration directory: %AppData% on Windows; on other
// systems $XDG_CONFIG_HOME when it is absolute, else $HOME/.config. Nothing
// when the environment names none.
std::optional<std::string> userConfigDir();

// Reads the state file. On success the identity is valid. Errors: the read
// error unchanged (ErrorKind::notFound for a missing file or folder), the
// JSON reader's error, "stored agent identity is incomplete", or "stored
// agent identity holds a line break or NUL" (not sendable()).
Result<AgentIdentity> loadIdentity(const std::string& path);

// Writes the state file, creating missing folders (0700) and the file (0600)
// when absent. A state file that is a link keeps being one: the file it
// finally points to is replaced. An incomplete identity is refused with "cannot save incomplete
// agent identity" before anything on disk is touched; file-system errors are
// returned unchanged.
Status saveIdentity(const std::string& path, const AgentIdentity& identity);

}  // namespace korvel
