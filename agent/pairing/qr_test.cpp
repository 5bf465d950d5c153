#include "pairing/qr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {
namespace {

TEST(QrCapacity, BytesPerVersionAndLevel) {
  struct Case {
    int version;
    QrEcc level;
    int bytes;
  };
  const Case cases[] = {
      {1, QrEcc::low, 17},    {1, QrEcc::medium, 14},    {1, QrEcc::quartile, 11},    {1, QrEcc::high, 7},
      {2, QrEcc::medium, 26}, {3, QrEcc::medium, 42},    {9, QrEcc::medium, 180},     {10, QrEcc::medium, 213},
      {40, QrEcc::low, 2953}, {40, QrEcc::medium, 2331}, {40, QrEcc::quartile, 1663}, {40, QrEcc::high, 1273},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qr::byteCapacity(c.version, c.level), c.bytes)
        << "version " << c.version << " level " << static_cast<int>(c.level);
  }
}

// The smallest version that holds the bytes is chosen; past version 40
// nothing is produced.
TEST(QrEncode, ChoosesSmallestVersion) {
  struct Case {
    size_t length;
    int version;
  };
  const Case cases[] = {{0, 1},  {14, 1}, {15, 2},  {25, 2},   {26, 2},   {27, 3},
                        {42, 3}, {43, 4}, {180, 9}, {181, 10}, {2331, 40}};
  for (const auto& c : cases) {
    auto code = encodeQr(std::string(c.length, 'k'), QrEcc::medium);
    ASSERT_TRUE(code.has_value()) << c.length;
    EXPECT_EQ(code->version, c.version) << "length " << c.length;
    EXPECT_EQ(code->size, 17 + 4 * c.version);
    EXPECT_EQ(code->modules.size(), static_cast<size_t>(code->size * code->size));
  }
}

TEST(QrEncode, TooLongForVersion40) {
  for (size_t length : {2332u, 5000u}) {
    auto code = encodeQr(std::string(length, 'k'), QrEcc::medium);
    ASSERT_FALSE(code.has_value()) << length;
    EXPECT_EQ(code.error().message(), "text too long to encode as QR");
  }
}

std::vector<uint8_t> bytesOf(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Known answers for version 1-M blocks: "HELLO WORLD" in alphanumeric mode
// and "01234567" in numeric mode, as published with the QR standard.
TEST(QrReedSolomon, KnownBlocks) {
  struct Case {
    std::vector<uint8_t> data;
    std::vector<uint8_t> ec;
  };
  const Case cases[] = {
      {bytesOf({32, 91, 11, 120, 209, 114, 220, 77, 67, 64, 236, 17, 236, 17, 236, 17}),
       bytesOf({196, 35, 39, 119, 235, 215, 231, 226, 93, 23})},
      {bytesOf({0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11}),
       bytesOf({0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55})},
  };
  for (const auto& c : cases) EXPECT_EQ(qr::reedSolomonRemainder(c.data, 10), c.ec);
}

// Zero data has a zero remainder; a single 1 gives the generator's own
// coefficients (x^n mod g = g - x^n), whose constant term for n = 2 is α^1.
TEST(QrReedSolomon, DegenerateBlocks) {
  EXPECT_EQ(qr::reedSolomonRemainder(std::vector<uint8_t>(5, 0), 7), std::vector<uint8_t>(7, 0));
  // (x + 1)(x + 2) = x^2 + 3x + 2
  EXPECT_EQ(qr::reedSolomonRemainder(bytesOf({1}), 2), bytesOf({3, 2}));
}

// Version 9-M splits 182 data codewords into three blocks of 36 and two
// of 37: the longer blocks come last and alone fill the final data round.
TEST(QrInterleave, UnequalBlocks) {
  std::vector<uint8_t> data(182);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  auto out = qr::interleaveBlocks(data, 9, QrEcc::medium);
  ASSERT_EQ(out.size(), static_cast<size_t>(qr::totalCodewords(9)));

  const size_t blockStart[] = {0, 36, 72, 108, 145};
  const size_t blockLength[] = {36, 36, 36, 37, 37};
  for (size_t round = 0; round < 36; ++round) {
    for (size_t b = 0; b < 5; ++b) EXPECT_EQ(out[round * 5 + b], data[blockStart[b] + round]) << round << "," << b;
  }
  EXPECT_EQ(out[180], 108 + 36);
  EXPECT_EQ(out[181], 145 + 36);

  const int ecLength = 22;
  for (size_t b = 0; b < 5; ++b) {
    std::vector<uint8_t> block(data.begin() + blockStart[b], data.begin() + blockStart[b] + blockLength[b]);
    auto ec = qr::reedSolomonRemainder(block, ecLength);
    for (int i = 0; i < ecLength; ++i) EXPECT_EQ(out[182 + i * 5 + b], ec[i]) << "block " << b << " ec " << i;
  }
}

TEST(QrFormat, FormatBits) {
  struct Case {
    QrEcc level;
    int mask;
    uint16_t bits;
  };
  const Case cases[] = {
      {QrEcc::low, 0, 0b111011111000100},      {QrEcc::medium, 0, 0b101010000010010},
      {QrEcc::quartile, 0, 0b011010101011111}, {QrEcc::high, 0, 0b001011010001001},
      {QrEcc::low, 4, 0b110011000101111},      {QrEcc::high, 7, 0b000100000111011},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qr::formatBits(c.level, c.mask), c.bits) << static_cast<int>(c.level) << "/" << c.mask;
  }
}

TEST(QrFormat, VersionBits) {
  struct Case {
    int version;
    uint32_t bits;
  };
  const Case cases[] = {{7, 0x07C94}, {8, 0x085BC}, {21, 0x15683}, {40, 0x28C69}};
  for (const auto& c : cases) EXPECT_EQ(qr::versionBits(c.version), c.bits) << c.version;
}

// Every version's function patterns leave exactly room for its codewords
// and its remainder bits; a wrong alignment table or a misplaced pattern
// shows up as a count that is off.
TEST(QrLayout, EncodingRegionHoldsTheCodewords) {
  for (int version = qr::minVersion; version <= qr::maxVersion; ++version) {
    auto canvas = qr::drawFunctionPatterns(version, QrEcc::medium);
    size_t free = 0;
    for (uint8_t r : canvas.reserved) free += r == 0 ? 1 : 0;
    EXPECT_EQ(free, static_cast<size_t>(qr::totalCodewords(version) * 8 + qr::remainderBits(version)))
        << "version " << version;
    auto centres = qr::alignmentPositions(version);
    if (version >= 2) {
      EXPECT_EQ(centres.front(), 6);
      EXPECT_EQ(centres.back(), qr::symbolSize(version) - 7) << "version " << version;
    }
  }
}

class QrSymbol : public ::testing::Test {
 protected:
  // Reads a run of modules as bits, the first module the most significant.
  static uint32_t read(const QrCode& code, std::initializer_list<std::pair<int, int>> cells) {
    uint32_t value = 0;
    for (auto [row, col] : cells) value = (value << 1) | (code.dark(row, col) ? 1 : 0);
    return value;
  }
};

// A finished symbol carries its finders, timing patterns, the dark module
// and both copies of the format information where a scanner looks for them.
TEST_F(QrSymbol, FunctionPatternsInPlace) {
  for (size_t length : {25u, 300u}) {
    auto code = encodeQr(std::string(length, '?'), QrEcc::medium);
    ASSERT_TRUE(code.has_value());
    const int n = code->size;
    SCOPED_TRACE("version " + std::to_string(code->version));
    for (auto [top, left] : {std::pair{0, 0}, std::pair{0, n - 7}, std::pair{n - 7, 0}}) {
      for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(read(*code, {{top + i, left},
                               {top + i, left + 1},
                               {top + i, left + 2},
                               {top + i, left + 3},
                               {top + i, left + 4},
                               {top + i, left + 5},
                               {top + i, left + 6}}),
                  (i == 0 || i == 6)   ? 0b1111111u
                  : (i == 1 || i == 5) ? 0b1000001u
                                       : 0b1011101u)
            << "finder at " << top << "," << left << " row " << i;
      }
    }
    for (int i = 8; i < n - 8; ++i) {
      EXPECT_EQ(code->dark(6, i), i % 2 == 0) << "timing column " << i;
      EXPECT_EQ(code->dark(i, 6), i % 2 == 0) << "timing row " << i;
    }
    EXPECT_TRUE(code->dark(n - 8, 8));

    uint32_t nearTopLeft = read(*code, {{8, 0},
                                        {8, 1},
                                        {8, 2},
                                        {8, 3},
                                        {8, 4},
                                        {8, 5},
                                        {8, 7},
                                        {8, 8},
                                        {7, 8},
                                        {5, 8},
                                        {4, 8},
                                        {3, 8},
                                        {2, 8},
                                        {1, 8},
                                        {0, 8}});
    uint32_t split = read(*code, {{n - 1, 8},
                                  {n - 2, 8},
                                  {n - 3, 8},
                                  {n - 4, 8},
                                  {n - 5, 8},
                                  {n - 6, 8},
                                  {n - 7, 8},
                                  {8, n - 8},
                                  {8, n - 7},
                                  {8, n - 6},
                                  {8, n - 5},
                                  {8, n - 4},
                                  {8, n - 3},
                                  {8, n - 2},
                                  {8, n - 1}});
    EXPECT_EQ(nearTopLeft, qr::formatBits(QrEcc::medium, 0));
    EXPECT_EQ(split, qr::formatBits(QrEcc::medium, 0));
  }
}

// From version 7 on, both copies of the version information are present.
TEST_F(QrSymbol, VersionInformationInPlace) {
  auto code = encodeQr(std::string(200, 'v'), QrEcc::medium);
  ASSERT_TRUE(code.has_value());
  ASSERT_GE(code->version, 7);
  const int n = code->size;
  uint32_t topRight = 0, bottomLeft = 0;
  for (int i = 17; i >= 0; --i) {
    topRight = (topRight << 1) | (code->dark(i / 3, n - 11 + i % 3) ? 1 : 0);
    bottomLeft = (bottomLeft << 1) | (code->dark(n - 11 + i % 3, i / 3) ? 1 : 0);
  }
  EXPECT_EQ(topRight, qr::versionBits(code->version));
  EXPECT_EQ(bottomLeft, qr::versionBits(code->version));
}

// A whole version-1 symbol, row by row, as the pinned choices make it: the
// same bytes must always give the same modules.
TEST_F(QrSymbol, PinnedVersion1) {
  auto code = encodeQr("korvel://pair", QrEcc::medium);
  ASSERT_TRUE(code.has_value());
  ASSERT_EQ(code->version, 1);
  std::vector<std::string> rows;
  for (int row = 0; row < code->size; ++row) {
    std::string line;
    for (int col = 0; col < code->size; ++col) line += code->dark(row, col) ? '#' : '.';
    rows.push_back(line);
  }
  const std::vector<std::string> expected = {
      "#######.....#.#######", "#.....#.###.#.#.....#", "#.###.#...###.#.###.#", "#.###.#...###.#.###.#",
      "#.###.#.##..#.#.###.#", "#.....#..##.#.#.....#", "#######.#.#.#.#######", "..........###........",
      "#.#.#.#..###....#..#.", "....#..###.#..###.###", "#.#...##....##..##.##", "#.#.##..######.##...#",
      "#.#..#####..#....#...", "........###.#.#.##.##", "#######...####..#..##", "#.....#..#.....#.....",
      "#.###.#.#....#.#.#.#.", "#.###.#..#####.##..#.", "#.###.#.#.###.###...#", "#.....#..#.........#.",
      "#######.##..#..##..##",
  };
  EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace korvel
