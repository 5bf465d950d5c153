#include "pairing/png.h"

#include <zlib.h>

#include <cstdint>
#include <string_view>

namespace korvel {

namespace {

constexpr std::string_view pngSignature{"\x89PNG\r\n\x1a\n", 8};

constexpr uint8_t bitDepth = 1;
constexpr uint8_t greyscale = 0;
constexpr uint8_t filterNone = 0;
constexpr uint8_t darkByte = 0x00;
constexpr uint8_t lightByte = 0xFF;

void appendBigEndian32(std::string& out, uint32_t value) {
  out += static_cast<char>(value >> 24);
  out += static_cast<char>(value >> 16);
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value);
}

// A chunk: length, type, data and the CRC-32 of type and data.
void appendChunk(std::string& out, std::string_view type, std::string_view data) {
  appendBigEndian32(out, static_cast<uint32_t>(data.size()));
  size_t typeStart = out.size();
  out.append(type);
  out.append(data);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + typeStart), static_cast<uInt>(out.size() - typeStart));
  appendBigEndian32(out, static_cast<uint32_t>(crc));
}

// The filtered image data: for each module row of the image (quiet zone
// included) one scanline, repeated once for every pixel row it covers.
std::string scanlines(const QrCode& code) {
  const int modulesAcross = code.size + 2 * pngQuietZoneModules;
  const size_t lineLength = 1 + static_cast<size_t>(modulesAcross);
  std::string out;
  out.reserve(lineLength * modulesAcross * pngPixelsPerModule);
  std::string line(lineLength, static_cast<char>(lightByte));
  line[0] = static_cast<char>(filterNone);
  for (int row = -pngQuietZoneModules; row < code.size + pngQuietZoneModules; ++row) {
    bool inSymbol = row >= 0 && row < code.size;
    for (int col = 0; col < code.size; ++col) {
      bool dark = inSymbol && code.dark(row, col);
      line[1 + pngQuietZoneModules + col] = static_cast<char>(dark ? darkByte : lightByte);
    }
    for (int k = 0; k < pngPixelsPerModule; ++k) out += line;
  }
  return out;
}

// The zlib stream of `raw`. A 4 KiB window and a small hash table are
// plenty here: the image repeats each scanline eight times and a scanline
// is at most 186 bytes, and zlib's default tables (over 256 KiB, set up
// afresh for every stream) would cost more than the compression itself.
Result<std::string> zlibStream(const std::string& raw) {
  constexpr int windowBits = 12;
  constexpr int memLevel = 4;
  z_stream stream{};
  int rc = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, memLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return fail("compress PNG image data: zlib error " + std::to_string(rc));
  std::string out(deflateBound(&stream, static_cast<uLong>(raw.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  stream.avail_in = static_cast<uInt>(raw.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return fail("compress PNG image data: zlib error " + std::to_string(rc));
  return out;
}

}  // namespace

Result<std::string> renderQrPng(const QrCode& code) {
  const uint32_t side = static_cast<uint32_t>((code.size + 2 * pngQuietZoneModules) * pngPixelsPerModule);

  std::string header;
  appendBigEndian32(header, side);
  appendBigEndian32(header, side);
  header += static_cast<char>(bitDepth);
  header += static_cast<char>(greyscale);
  header += '\0';  // compression method: deflate
  header += '\0';  // filter method: adaptive, with filter type 0 on every line
  header += '\0';  // no interlace

  std::string text = "Software";
  text += '\0';
  text += pngSoftwareName;

  auto compressed = zlibStream(scanlines(code));
  if (!compressed) return fail(compressed.error());

  std::string png(pngSignature);
  appendChunk(png, "IHDR", header);
  appendChunk(png, "tEXt", text);
  appendChunk(png, "IDAT", *compressed);
  appendChunk(png, "IEND", {});
  return png;
}

}  // namespace korvel
