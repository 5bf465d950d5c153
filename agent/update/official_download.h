#pragma once

// The judgement of an update command from the control plane: the one known
// kind, an HTTPS download from the official host under the agent's download
// path, a well-formed SHA-256 digest. The download (update/download.h)
// requests the URL this judged, and judges every redirect target here before
// it is requested.

#include <string_view>

#include "base/agent_defaults.h"
#include "base/error.h"
#include "net/url.h"
#include "update/update_command.h"

namespace korvel {

// The one host updates may come from, fixed when the agent is built.
inline constexpr std::string_view officialDownloadHost = KORVEL_OFFICIAL_DOWNLOAD_HOST;

// Every official download path starts with this.
inline constexpr std::string_view officialDownloadPathPrefix = "/downloads/korvel-agent-";

// Empty when the command may be carried out; otherwise exactly one of
// "invalid update command", "update URL is not an official Korvel download"
// or "update checksum is invalid", tested in that order, with nothing else
// in the error (a URL parser's own text never shows). A null command is
// invalid. Pure: safe on any thread.
Status validateUpdateCommand(const AgentUpdateCommand* command);
inline Status validateUpdateCommand(const AgentUpdateCommand& command) { return validateUpdateCommand(&command); }

// The same check against another download host (tests point it at a local
// server; the agent always uses officialDownloadHost).
Status validateUpdateCommand(const AgentUpdateCommand* command, std::string_view downloadHost);

// The URL the download of a valid command requests: the command's URL
// parsed strictly and judged as written (https, the host exactly as
// written: no port, no case folding; no user information, no query or
// fragment text, no path segment a server would read differently from the
// check), then in the form it is requested in (downloadTargetIsOfficial):
// its path escaped as escapedPath() gives it, no empty query or fragment.
// Fails as validateUpdateCommand does.
Result<Url> updateDownloadUrl(const AgentUpdateCommand& command, std::string_view downloadHost);

// Whether a request to `url`, as the HTTP client sends it (the download's
// URL or a redirect target the client resolved), fetches an official
// download: https to exactly `downloadHost`, no user information, no query
// or fragment text, the request's path under officialDownloadPathPrefix and
// without a segment a server would read differently from the check. Fails
// with "update URL is not an official Korvel download".
Status downloadTargetIsOfficial(const Url& url, std::string_view downloadHost);

}  // namespace korvel
