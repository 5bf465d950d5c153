/*
 * Asks a game server for its status over one TCP connection and turns the answer, or the failure,
 * into a metrics record. The probe dials, writes the handshake and status request together, then
 * reads packet length, packet id, document length and document in that order through one buffered
 * reader. The document is decoded as JSON into private structs and copied into the public status.
 * A failure at any step ends the probe with a record that holds just the error text.
 */
#include "telemetry/minecraft.h"

#include "base/json_reader.h"
#include "base/text.h"
#include "net/net.h"

namespace korvel {

namespace {

// The status document as the server sends it, restricted to what is read.
struct StatusVersionField {
  std::string name;
};
struct StatusSampleEntry {
  std::string name;
};
struct StatusPlayersField {
  int64_t online = 0;
  int64_t max = 0;
  std::vector<StatusSampleEntry> sample;
};
struct StatusDocument {
  StatusVersionField version;
  StatusPlayersField players;
};

Status decodeValue(json::Value value, StatusVersionField& out, std::string_view name) {
  return json::decodeObject(value, {json::field("name", out.name)}, name);
}
Status decodeValue(json::Value value, StatusSampleEntry& out, std::string_view name) {
  return json::decodeObject(value, {json::field("name", out.name)}, name);
}
// The nested sample entries are decoded through their own overload above, so reading one more
// member takes both a struct field and an entry in its list.
Status decodeValue(json::Value value, StatusPlayersField& out, std::string_view name) {
  return json::decodeObject(
      value, {json::field("online", out.online), json::field("max", out.max), json::field("sample", out.sample)}, name);
}
Status decodeValue(json::Value value, StatusDocument& out, std::string_view name) {
  return json::decodeObject(value, {json::field("version", out.version), json::field("players", out.players)}, name);
}

// Reads the answer through one fixed buffer, as the server's packets are
// small and arrive in a few segments.
class BufferedReader {
 public:
  // The connection is borrowed and must outlive the reader.
  explicit BufferedReader(TcpConnection& connection) : connection_(connection) {}

  Result<uint8_t> readByte() {
    if (start_ == end_) {
      auto filled = fill();
      if (!filled) return fail(std::move(filled.error()));
      if (*filled == 0) return fail("EOF");
    }
    return static_cast<uint8_t>(buffer_[start_++]);
  }

  // Reads exactly out.size() bytes: "EOF" when the stream ends before the
  // first of them, "unexpected EOF" when it ends part-way, or the read error.
  Status readFull(std::string& out) {
    size_t done = 0;
    while (done < out.size()) {
      if (start_ == end_) {
        auto filled = fill();
        if (!filled) return fail(std::move(filled.error()));
        if (*filled == 0) return fail(done == 0 ? "EOF" : "unexpected EOF");
      }
      // Takes what is buffered, but no more than is still wanted. With 995 bytes buffered and 5000
      // wanted, 995 are copied and the loop refills for the other 4005.
      size_t take = std::min(end_ - start_, out.size() - done);
      out.replace(done, take, buffer_ + start_, take);
      start_ += take;
      done += take;
    }
    return {};
  }

 private:
  // Overwrites the buffer from its start, so it is called only once start_ has caught up with
  // end_. A count of 0 means the stream has ended.
  Result<size_t> fill() {
    auto got = connection_.read(buffer_, sizeof buffer_);
    if (!got) return fail(std::move(got.error()));
    start_ = 0;
    end_ = *got;
    return *got;
  }

  TcpConnection& connection_;
  char buffer_[4096];
  size_t start_ = 0;
  size_t end_ = 0;
};

MinecraftMetrics failed(const Error& error) {
  MinecraftMetrics result;
  result.error = error.message();
  return result;
}

MinecraftMetrics failed(std::string_view message) {
  MinecraftMetrics result;
  result.error = message;
  return result;
}

}  // namespace

void appendVarInt(std::string& target, int32_t value) {
  // Unsigned, so that the right shifts bring in zeros and a negative value runs out after five
  // groups.
  uint32_t rest = static_cast<uint32_t>(value);
  // The body runs at least once, so 0 is written as one zero byte. 25565 gives DD, C7, 01: its low
  // seven bits are 5D, the next seven 47, and the rest is 1.
  do {
    uint8_t byte = rest & 0x7F;
    rest >>= 7;
    if (rest != 0) byte |= 0x80;
    target += static_cast<char>(byte);
  } while (rest != 0);
}

void appendMinecraftString(std::string& target, std::string_view value) {
  appendVarInt(target, static_cast<int32_t>(value.size()));
  target += value;
}

Result<int32_t> readVarInt(const std::function<Result<uint8_t>()>& readByte) {
  uint32_t value = 0;
  for (int n = 0; n < 5; ++n) {
    auto byte = readByte();
    if (!byte) return fail(std::move(byte.error()));
    // Shifting a 32-bit value by 28 keeps only the fifth byte's low 4 bits.
    value |= static_cast<uint32_t>(*byte & 0x7F) << (7 * n);
    if ((*byte & 0x80) == 0) return static_cast<int32_t>(value);
  }
  // Reached when the fifth byte still has its top bit set; a sixth is not read.
  return fail("Minecraft VarInt is too large");
}

std::string minecraftStatusRequest(std::string_view host, uint16_t port) {
  std::string handshake;
  appendVarInt(handshake, 0);   // packet id: handshake
  appendVarInt(handshake, -1);  // protocol version: any, as only the status is asked for
  appendMinecraftString(handshake, host);
  // High byte first: 25565 is 0x63DD and goes out as 63 DD.
  handshake += static_cast<char>(port >> 8);
  handshake += static_cast<char>(port & 0xFF);
  appendVarInt(handshake, 1);  // next state: status

  std::string request;
  // The prefix counts the packet id as well as the fields, so the handshake is built in full
  // before its length is written.
  appendVarInt(request, static_cast<int32_t>(handshake.size()));
  request += handshake;
  appendVarInt(request, 1);  // status request: length 1,
  appendVarInt(request, 0);  // packet id 0, no fields
  return request;
}

Result<MinecraftStatus> decodeMinecraftStatus(std::string_view document) {
  StatusDocument decoded;
  if (auto ok = json::decodeStrict(document, decoded); !ok) return fail(std::move(ok.error()));
  MinecraftStatus status;
  status.version = std::move(decoded.version.name);
  status.playersOnline = decoded.players.online;
  status.playersMax = decoded.players.max;
  for (const StatusSampleEntry& entry : decoded.players.sample) {
    // A view into the entry, copied by emplace_back. A sample without a name has an empty one and
    // is dropped here too.
    std::string_view name = trimSpace(entry.name);
    if (!name.empty()) status.playerNames.emplace_back(name);
  }
  return status;
}

MinecraftMetrics collectMinecraft(const MinecraftConfiguration& configuration) {
  std::string host(trimSpace(configuration.host));
  if (host.empty()) host = defaultMinecraftHost;
  // The range is tested on the 64-bit value before narrowing, since 65536 would otherwise become
  // port 0.
  uint16_t port = configuration.port >= 1 && configuration.port <= 65535 ? static_cast<uint16_t>(configuration.port)
                                                                         : defaultMinecraftPort;

  const auto started = Clock::now();
  const auto limit = started + minecraftProbeLimit;
  const auto dialDeadline = std::min(started + minecraftDialTimeout, limit);

  auto connection = dialTcp(joinHostPort(host, port), dialDeadline);
  if (!connection) return failed(connection.error());
  // Counted from the end of the dial, so a slow connection does not shorten the exchange. This one
  // deadline covers the write and the reads together.
  connection->setDeadline(Clock::now() + minecraftExchangeTimeout);

  if (auto sent = connection->write(minecraftStatusRequest(host, port)); !sent) return failed(sent.error());

  BufferedReader reader(*connection);
  auto nextByte = [&reader] { return reader.readByte(); };
  auto packetLength = readVarInt(nextByte);
  // A read error gets the same message as a bad length, so a hang-up or time-out at this point is
  // reported as an invalid response.
  if (!packetLength || *packetLength < 1 || *packetLength > maxMinecraftStatusBytes) {
    return failed("invalid Minecraft status response");
  }
  auto packetId = readVarInt(nextByte);
  if (!packetId || *packetId != 0) return failed("unexpected Minecraft status packet");
  auto documentLength = readVarInt(nextByte);
  // Checked before the buffer is allocated: a negative length never reaches the cast to size_t,
  // and the allocation stays within 1 MiB.
  if (!documentLength || *documentLength < 1 || *documentLength > maxMinecraftStatusBytes) {
    return failed("invalid Minecraft status document");
  }
  std::string document(static_cast<size_t>(*documentLength), '\0');
  if (auto read = reader.readFull(document); !read) return failed(read.error());

  auto status = decodeMinecraftStatus(document);
  if (!status) return failed(status.error());
  // Runs from before the dial until after decoding, so it is more than the network round trip.
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

  MinecraftMetrics result;
  result.online = true;
  result.playersOnline = status->playersOnline;
  result.playersMax = status->playersMax;
  result.playerNames = std::move(status->playerNames);
  result.version = std::move(status->version);
  result.latencyMs = latency.count();
  return result;
}

Check minecraftCheck(const MinecraftConfiguration& configuration, const MinecraftMetrics& result) {
  Check check;
  check.kind = "minecraft";
  check.name = configuration.host + ":" + std::to_string(configuration.port);
  check.healthy = result.online;
  check.latencyMs = result.latencyMs;
  check.message = result.error;
  return check;
}

}  // namespace korvel
