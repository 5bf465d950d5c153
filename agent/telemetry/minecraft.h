#pragma once

// The game-server probe: asks a Minecraft server for its status with the
// game's server-list exchange (a handshake announcing the status state, a
// status request, and a status response carrying a JSON document) and
// reports whether it answered, its version, its players and how long the
// exchange took.
//
// A probe is self-contained: one connection, opened and closed within the
// call. It is bounded by its own limits (a 3-second dial within a 4-second
// limit, then a 3-second deadline for the whole exchange) and observes no
// other cancellation. It never fails: every failure is reported inside the
// result, with Online false and every other field zero.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "telemetry/metrics.h"

namespace korvel {

inline constexpr uint16_t defaultMinecraftPort = 25565;
inline constexpr std::string_view defaultMinecraftHost = "localhost";

// The probe's own limit, which bounds the connection attempt, and the two
// time-outs under it.
inline constexpr Clock::duration minecraftProbeLimit = std::chrono::seconds(4);
inline constexpr Clock::duration minecraftDialTimeout = std::chrono::seconds(3);
inline constexpr Clock::duration minecraftExchangeTimeout = std::chrono::seconds(3);

// The largest status packet and document accepted; the document is held
// whole in memory for decoding.
inline constexpr int32_t maxMinecraftStatusBytes = 1 << 20;

// Probes the configured server (Enabled is the caller's business). A blank
// host means localhost and a port outside 1..65535 means 25565.
MinecraftMetrics collectMinecraft(const MinecraftConfiguration& configuration);

// The health check entry for a probe's result, named after the host and
// port as configured ("%s:%d"), not as the probe used them.
Check minecraftCheck(const MinecraftConfiguration& configuration, const MinecraftMetrics& result);

// The protocol's variable-length integer: the value taken as unsigned 32-bit
// in 7-bit groups, lowest first, 0x80 marking that another byte follows.
// Negative values take five bytes.
void appendVarInt(std::string& target, int32_t value);

// A length-prefixed string: appendVarInt of its length in bytes, then the
// bytes.
void appendMinecraftString(std::string& target, std::string_view value);

// Reads one VarInt byte by byte: at most five bytes, bits beyond 32 dropped.
// A read error is passed on; a fifth byte that still announces another
// fails with "Minecraft VarInt is too large".
Result<int32_t> readVarInt(const std::function<Result<uint8_t>()>& readByte);

// The bytes the probe sends in its one write: the handshake packet for
// `host` and `port` (protocol version -1, next state status) followed by the
// status request.
std::string minecraftStatusRequest(std::string_view host, uint16_t port);

// What the probe takes from the status document.
struct MinecraftStatus {
  std::string version;
  int64_t playersOnline = 0;
  int64_t playersMax = 0;
  std::vector<std::string> playerNames;  // trimmed, blanks left out
};

// Decodes a status document: only version.name, players.online,
// players.max and players.sample[].name are read. Names match regardless of
// letter case, other members are ignored, null leaves a value zero; a value
// of the wrong type or anything after the object fails with the JSON
// reader's error.
Result<MinecraftStatus> decodeMinecraftStatus(std::string_view document);

}  // namespace korvel
