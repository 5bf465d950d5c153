#include "controlplane/identity.h"

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace korvel {

namespace {

constexpr char fallbackStateFile[] = "korvel-agent.json";

}  // namespace

std::string statePathIn(const std::optional<std::string>& configDir, PathStyle style) {
  if (!configDir || configDir->empty()) return fallbackStateFile;
  return joinPath(*configDir, "Korvel", "agent.json", style);
}

std::string defaultStatePath() { return statePathIn(userConfigDir()); }

Status decodeValue(json::Value v, AgentIdentity& out, std::string_view name) {
  return json::decodeObject(v,
                            {json::field("agentId", out.agentId), json::field("deviceToken", out.deviceToken),
                             json::field("apiUrl", out.apiUrl)},
                            name);
}

Result<AgentIdentity> loadIdentity(const std::string& path) {
  auto content = readFile(path);
  if (!content) return fail(std::move(content.error()));
  AgentIdentity identity;
  if (auto decoded = json::decodeStrict(*content, identity); !decoded) return fail(std::move(decoded.error()));
  if (!identity.valid()) return fail("stored agent identity is incomplete");
  if (!identity.sendable()) return fail("stored agent identity holds a line break or NUL");
  return identity;
}

Status saveIdentity(const std::string& path, const AgentIdentity& identity) {
  if (!identity.valid()) return fail("cannot save incomplete agent identity");
  if (auto made = makeDirs(dirName(path)); !made) return made;

  // Five lines, two-space indentation, LF only, one LF after the brace.
  std::string text = "{\n  \"agentId\": ";
  json::appendString(text, identity.agentId);
  text += ",\n  \"deviceToken\": ";
  json::appendString(text, identity.deviceToken);
  text += ",\n  \"apiUrl\": ";
  json::appendString(text, identity.apiUrl);
  text += "\n}\n";
  // Replaced whole: a crash or a full disk never leaves a torn identity,
  // which the next start would reject and enroll anew. A state file that
  // is a link (an operator keeping it elsewhere) stays one: its target is
  // replaced, in the target's own folder, as a write in place would have
  // written it.
  auto target = followLinks(path);
  if (!target) return fail(std::move(target.error()));
  return replaceFile(*target, text, dataFileMode);
}

}  // namespace korvel
