// What a game server answers the status probe: three VarInts (packet
// length, packet id, document length) and the status document, read the
// way the probe reads them. The document error that reaches the heartbeat
// stays short whatever the document; VarInts read back what was written.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "answer_checks.h"
#include "telemetry/minecraft.h"

namespace korvel {
namespace {

constexpr int32_t maxLength = 1 << 20;

void checkVarInt(int32_t value) {
  std::string bytes;
  appendVarInt(bytes, value);
  size_t at = 0;
  auto back = readVarInt([&]() -> Result<uint8_t> {
    if (at == bytes.size()) return fail("EOF");
    return static_cast<uint8_t>(bytes[at++]);
  });
  if (!back || *back != value || at != bytes.size()) fuzzing::violated("a VarInt does not read back");
}

}  // namespace
}  // namespace korvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  auto readByte = [&]() -> Result<uint8_t> {
    if (at == answer.size()) return fail("EOF");
    return static_cast<uint8_t>(answer[at++]);
  };
  auto packetLength = readVarInt(readByte);
  if (!packetLength) return 0;
  checkVarInt(*packetLength);
  if (*packetLength < 1 || *packetLength > maxLength) return 0;
  auto packetId = readVarInt(readByte);
  if (!packetId || *packetId != 0) return 0;
  auto documentLength = readVarInt(readByte);
  if (!documentLength || *documentLength < 1 || *documentLength > maxLength) return 0;
  // A document shorter than announced fails before decoding; fuzzing the
  // decoder wants the bytes there are.
  std::string_view document = answer.substr(at, static_cast<size_t>(*documentLength));

  auto status = decodeMinecraftStatus(document);
  auto again = decodeMinecraftStatus(document);
  if (status.has_value() != again.has_value()) fuzzing::violated("decoding is not repeatable");
  if (!status && status.error().message().size() > 200) {
    fuzzing::violated("the game server's error text grows with the document:", status.error().message());
  }
  if (status) {
    for (const std::string& name : status->playerNames) {
      if (name.empty() || name.front() == ' ' || name.back() == ' ') fuzzing::violated("an untrimmed player name");
    }
  }
  fuzzing::checkAgainstReference(document);
  return 0;
}
