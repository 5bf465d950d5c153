#include "controlplane/messages.h"

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace korvel {

// ---------------------------------------------------------------------------
// Writing

namespace {

void writeStrings(json::JsonWriter& w, const std::vector<std::string>& values) {
  w.beginArray();
  for (const std::string& value : values) w.string(value);
  w.endArray();
}

void write(json::JsonWriter& w, const Check& c) {
  w.beginObject();
  w.key("kind");
  w.string(c.Kind);
  w.key("name");
  w.string(c.Name);
  w.key("healthy");
  w.boolean(c.Healthy);
  if (c.LatencyMS != 0) {
    w.key("latencyMs");
    w.integer(c.LatencyMS);
  }
  if (!c.Message.empty()) {
    w.key("message");
    w.string(c.Message);
  }
  w.endObject();
}

void write(json::JsonWriter& w, const MinecraftMetrics& m) {
  w.beginObject();
  w.key("online");
  w.boolean(m.Online);
  w.key("playersOnline");
  w.integer(m.PlayersOnline);
  w.key("playersMax");
  w.integer(m.PlayersMax);
  if (!m.PlayerNames.empty()) {
    w.key("playerNames");
    writeStrings(w, m.PlayerNames);
  }
  if (!m.Version.empty()) {
    w.key("version");
    w.string(m.Version);
  }
  if (m.LatencyMS != 0) {
    w.key("latencyMs");
    w.integer(m.LatencyMS);
  }
  if (!m.Error.empty()) {
    w.key("error");
    w.string(m.Error);
  }
  w.endObject();
}

void write(json::JsonWriter& w, const Metrics& m) {
  w.beginObject();
  w.key("hostname");
  w.string(m.Hostname);
  w.key("operatingSystem");
  w.string(m.OperatingSystem);
  w.key("architecture");
  w.string(m.Architecture);
  w.key("logicalCpus");
  w.integer(m.LogicalCPUs);
  w.key("cpuUsagePercent");
  w.number(m.CPUUsagePercent);
  w.key("memoryUsedBytes");
  w.unsignedInteger(m.MemoryUsedBytes);
  w.key("memoryTotalBytes");
  w.unsignedInteger(m.MemoryTotalBytes);
  w.key("diskUsedBytes");
  w.unsignedInteger(m.DiskUsedBytes);
  w.key("diskTotalBytes");
  w.unsignedInteger(m.DiskTotalBytes);
  // A reading of 0 degrees is a reading; only its absence drops the key.
  if (m.TemperatureCelsius) {
    w.key("temperatureCelsius");
    w.number(*m.TemperatureCelsius);
  }
  w.key("systemUptimeSeconds");
  w.integer(m.SystemUptimeSeconds);
  w.key("agentUptimeSeconds");
  w.integer(m.AgentUptimeSeconds);
  w.key("agentVersion");
  w.string(m.AgentVersion);
  w.key("capabilities");
  writeStrings(w, m.Capabilities);
  // The control plane expects a list here, so no checks is [] and never null.
  w.key("checks");
  w.beginArray();
  for (const Check& c : m.Checks) write(w, c);
  w.endArray();
  if (m.Minecraft) {
    w.key("minecraft");
    write(w, *m.Minecraft);
  }
  w.endObject();
}

void write(json::JsonWriter& w, const commandResult& r) {
  w.beginObject();
  w.key("id");
  w.string(r.ID);
  w.key("status");
  w.string(r.Status);
  if (!r.Error.empty()) {
    w.key("error");
    w.string(r.Error);
  }
  w.endObject();
}

// Runs `body` against a writer on a fresh string and hands back the text, or
// the first error the writer met.
template <class Body>
Result<std::string> written(Body body) {
  std::string out;
  json::JsonWriter w(out);
  body(w);
  if (!w.status()) return fail(w.status().error());
  return out;
}

}  // namespace

Result<std::string> toJson(const Metrics& value) {
  return written([&](json::JsonWriter& w) { write(w, value); });
}

Result<std::string> toJson(const commandResult& value) {
  return written([&](json::JsonWriter& w) { write(w, value); });
}

Result<std::string> toJson(const enrollRequest& value) {
  return written([&](json::JsonWriter& w) {
    w.beginObject();
    w.key("metrics");
    write(w, value.metrics);
    w.key("name");
    w.string(value.name);
    w.endObject();
  });
}

Result<std::string> toJson(const resumeRequest& value) {
  return written([&](json::JsonWriter& w) {
    w.beginObject();
    w.key("metrics");
    write(w, value.metrics);
    w.endObject();
  });
}

Result<std::string> toJson(const heartbeatRequest& value) {
  return written([&](json::JsonWriter& w) {
    w.beginObject();
    w.key("acceptCommands");
    w.boolean(value.acceptCommands);
    if (value.pendingResult) {
      w.key("commandResult");
      write(w, *value.pendingResult);
    }
    w.key("metrics");
    write(w, value.metrics);
    w.endObject();
  });
}

// ---------------------------------------------------------------------------
// Reading

Status decodeValue(json::Value v, Check& out, std::string_view name) {
  return json::decodeObject(
      v,
      {json::field("kind", out.Kind), json::field("name", out.Name), json::field("healthy", out.Healthy),
       json::field("latencyMs", out.LatencyMS), json::field("message", out.Message)},
      name);
}

Status decodeValue(json::Value v, MinecraftMetrics& out, std::string_view name) {
  return json::decodeObject(
      v,
      {json::field("online", out.Online), json::field("playersOnline", out.PlayersOnline),
       json::field("playersMax", out.PlayersMax), json::field("playerNames", out.PlayerNames),
       json::field("version", out.Version), json::field("latencyMs", out.LatencyMS), json::field("error", out.Error)},
      name);
}

Status decodeValue(json::Value v, Metrics& out, std::string_view name) {
  return json::decodeObject(
      v,
      {json::field("hostname", out.Hostname), json::field("operatingSystem", out.OperatingSystem),
       json::field("architecture", out.Architecture), json::field("logicalCpus", out.LogicalCPUs),
       json::field("cpuUsagePercent", out.CPUUsagePercent), json::field("memoryUsedBytes", out.MemoryUsedBytes),
       json::field("memoryTotalBytes", out.MemoryTotalBytes), json::field("diskUsedBytes", out.DiskUsedBytes),
       json::field("diskTotalBytes", out.DiskTotalBytes), json::field("temperatureCelsius", out.TemperatureCelsius),
       json::field("systemUptimeSeconds", out.SystemUptimeSeconds),
       json::field("agentUptimeSeconds", out.AgentUptimeSeconds), json::field("agentVersion", out.AgentVersion),
       json::field("capabilities", out.Capabilities), json::field("checks", out.Checks),
       json::field("minecraft", out.Minecraft)},
      name);
}

Status decodeValue(json::Value v, minecraftConfiguration& out, std::string_view name) {
  return json::decodeObject(
      v, {json::field("enabled", out.Enabled), json::field("host", out.Host), json::field("port", out.Port)}, name);
}

Status decodeValue(json::Value v, agentConfiguration& out, std::string_view name) {
  return json::decodeObject(v, {json::field("temperature", out.Temperature), json::field("minecraft", out.Minecraft)},
                            name);
}

Status decodeValue(json::Value v, agentUpdateCommand& out, std::string_view name) {
  return json::decodeObject(
      v,
      {json::field("id", out.ID), json::field("type", out.Type), json::field("targetVersion", out.TargetVersion),
       json::field("downloadUrl", out.DownloadURL), json::field("sha256", out.SHA256)},
      name);
}

Status decodeValue(json::Value v, commandResult& out, std::string_view name) {
  return json::decodeObject(
      v, {json::field("id", out.ID), json::field("status", out.Status), json::field("error", out.Error)}, name);
}

Status decodeValue(json::Value v, enrollmentResponse& out, std::string_view name) {
  return json::decodeObject(v,
                            {json::field("agentId", out.AgentID), json::field("deviceToken", out.DeviceToken),
                             json::field("pairingCode", out.PairingCode)},
                            name);
}

Status decodeValue(json::Value v, heartbeatResponse& out, std::string_view name) {
  return json::decodeObject(v,
                            {json::field("ok", out.OK), json::field("pairingCode", out.PairingCode),
                             json::field("configuration", out.Configuration), json::field("command", out.Command)},
                            name);
}

Status decodeValue(json::Value v, enrollRequest& out, std::string_view name) {
  return json::decodeObject(v, {json::field("metrics", out.metrics), json::field("name", out.name)}, name);
}

Status decodeValue(json::Value v, resumeRequest& out, std::string_view name) {
  return json::decodeObject(v, {json::field("metrics", out.metrics)}, name);
}

Status decodeValue(json::Value v, heartbeatRequest& out, std::string_view name) {
  return json::decodeObject(v,
                            {json::field("acceptCommands", out.acceptCommands),
                             json::field("commandResult", out.pendingResult), json::field("metrics", out.metrics)},
                            name);
}

namespace {

// Decodes into a fresh record and hands it over only when the whole decode
// succeeded, so a failed answer never leaves half a record behind.
template <class T>
Status decodeFresh(std::string_view body, T& out, T fresh = T{}) {
  if (auto decoded = json::decode(body, fresh); !decoded) return decoded;
  out = std::move(fresh);
  return {};
}

}  // namespace

Status fromJson(std::string_view body, enrollmentResponse& out) { return decodeFresh(body, out); }

Status fromJson(std::string_view body, heartbeatResponse& out) { return decodeFresh(body, out); }

Status fromJson(std::string_view body, Metrics& out) { return decodeFresh(body, out); }

Status fromJson(std::string_view body, commandResult& out) { return decodeFresh(body, out); }

Status fromJson(std::string_view body, enrollRequest& out) { return decodeFresh(body, out); }

Status fromJson(std::string_view body, resumeRequest& out) { return decodeFresh(body, out); }

Status fromJson(std::string_view body, heartbeatRequest& out) {
  heartbeatRequest fresh;
  fresh.acceptCommands = false;  // as sent: absent means the key was left out
  return decodeFresh(body, out, std::move(fresh));
}

}  // namespace korvel
