#include "pairing/png.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {
namespace {

struct Chunk {
  std::string type;
  std::string data;
  bool crcMatches = false;
};

uint32_t bigEndian32(std::string_view bytes, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Splits a PNG file into its chunks; fails the test on a truncated file.
std::vector<Chunk> chunksOf(std::string_view png) {
  std::vector<Chunk> chunks;
  size_t at = 8;
  while (at < png.size()) {
    EXPECT_LE(at + 12, png.size()) << "truncated chunk header";
    if (at + 12 > png.size()) break;
    uint32_t length = bigEndian32(png, at);
    EXPECT_LE(at + 12 + length, png.size()) << "truncated chunk";
    if (at + 12 + length > png.size()) break;
    Chunk chunk;
    chunk.type = std::string(png.substr(at + 4, 4));
    chunk.data = std::string(png.substr(at + 8, length));
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(png.data() + at + 4), 4 + length);
    chunk.crcMatches = crc == bigEndian32(png, at + 8 + length);
    chunks.push_back(std::move(chunk));
    at += 12 + length;
  }
  return chunks;
}

// A symbol not made by the encoder, so that the renderer is checked on its
// own: a pattern with no symmetry that would hide a transposed image.
QrCode syntheticSymbol(int version) {
  QrCode code;
  code.version = version;
  code.size = 17 + 4 * version;
  code.modules.resize(static_cast<size_t>(code.size) * code.size);
  for (int row = 0; row < code.size; ++row) {
    for (int col = 0; col < code.size; ++col) {
      code.modules[static_cast<size_t>(row) * code.size + col] = (row * 7 + col * 3 + row * col) % 5 < 2 ? 1 : 0;
    }
  }
  return code;
}

TEST(Png, ChunksInOrder) {
  struct Case {
    int version;
    uint32_t pixels;
  };
  for (const Case c : {Case{1, 232}, Case{2, 264}, Case{3, 296}, Case{40, 1480}}) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    auto png = renderQrPng(syntheticSymbol(c.version));
    ASSERT_TRUE(png.has_value()) << png.error().message();
    ASSERT_GT(png->size(), 8u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    auto chunks = chunksOf(*png);
    ASSERT_EQ(chunks.size(), 4u);
    const char* order[] = {"IHDR", "tEXt", "IDAT", "IEND"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(chunks[i].type, order[i]);
      EXPECT_TRUE(chunks[i].crcMatches) << chunks[i].type;
    }

    const std::string& ihdr = chunks[0].data;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(bigEndian32(ihdr, 0), c.pixels);
    EXPECT_EQ(bigEndian32(ihdr, 4), c.pixels);
    EXPECT_EQ(ihdr[8], 1) << "bit depth";
    EXPECT_EQ(ihdr[9], 0) << "colour type";
    EXPECT_EQ(ihdr[10], 0) << "compression method";
    EXPECT_EQ(ihdr[11], 0) << "filter method";
    EXPECT_EQ(ihdr[12], 0) << "interlace method";

    const std::string& text = chunks[1].data;
    ASSERT_NE(text.find('\0'), std::string::npos);
    EXPECT_EQ(text.substr(0, text.find('\0')), "Software");
    EXPECT_EQ(text.substr(text.find('\0') + 1), pngSoftwareName);

    EXPECT_TRUE(chunks[3].data.empty());
  }
}

// Inflating the one IDAT gives every scanline with filter type 0 and one
// byte per module, 8 rows per module row, inside a 4-module white border.
TEST(Png, PixelsShowTheModules) {
  for (int version : {1, 2, 7}) {
    SCOPED_TRACE("version " + std::to_string(version));
    const QrCode code = syntheticSymbol(version);
    auto png = renderQrPng(code);
    ASSERT_TRUE(png.has_value());
    auto chunks = chunksOf(*png);
    ASSERT_EQ(chunks.size(), 4u);

    const size_t side = static_cast<size_t>(8 * (code.size + 8));
    const size_t lineLength = 1 + side / 8;
    std::string raw(lineLength * side + 1, '\0');  // one spare byte shows a stream that is too long
    uLongf rawLength = raw.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawLength,
                         reinterpret_cast<const Bytef*>(chunks[2].data.data()), chunks[2].data.size()),
              Z_OK);
    ASSERT_EQ(rawLength, lineLength * side);

    size_t mismatches = 0;
    for (size_t y = 0; y < side; ++y) {
      const char* line = raw.data() + y * lineLength;
      ASSERT_EQ(line[0], 0) << "filter type of line " << y;
      for (size_t x = 0; x < side / 8; ++x) {
        int row = static_cast<int>(y / 8) - 4, col = static_cast<int>(x) - 4;
        bool inside = row >= 0 && row < code.size && col >= 0 && col < code.size;
        unsigned char want = inside && code.dark(row, col) ? 0x00 : 0xFF;
        if (static_cast<unsigned char>(line[1 + x]) != want && ++mismatches <= 5) {
          ADD_FAILURE() << "pixel byte " << x << " of line " << y;
        }
        if (y < 32 || x < 4) {
          EXPECT_EQ(static_cast<unsigned char>(line[1 + x]), 0xFF) << "quiet zone at line " << y << " byte " << x;
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST(Png, SameSymbolSameBytes) {
  auto first = renderQrPng(syntheticSymbol(2));
  auto second = renderQrPng(syntheticSymbol(2));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace korvel
