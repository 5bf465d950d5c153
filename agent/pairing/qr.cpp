#include "pairing/qr.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace korvel {

namespace qr {

namespace {

// Per version (index 0 unused), the codewords a symbol carries.
constexpr std::array<int16_t, 41> totalCodewordsByVersion = {
    0,    26,   44,   70,   100,  134,  172,  196,  242,  292,  346,  404,  466,  532,
    581,  655,  733,  815,  901,  991,  1085, 1156, 1258, 1364, 1474, 1588, 1706, 1828,
    1921, 2051, 2185, 2323, 2465, 2611, 2761, 2876, 3034, 3196, 3362, 3532, 3706};

// Per level (low, medium, quartile, high) and version, the error-correction
// codewords in each block.
constexpr std::array<std::array<int16_t, 41>, 4> ecCodewordsPerBlock = {{
    {0,  7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {0,  10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {0,  13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {0,  17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
}};

// Per level and version, the number of error-correction blocks.
constexpr std::array<std::array<int16_t, 41>, 4> blockCount = {{
    {0, 1, 1, 1,  1,  1,  2,  2,  2,  2,  4,  4,  4,  4,  4,  6,  6,  6,  6,  7, 8,
     8, 9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25},
    {0,  1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
     17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49},
    {0,  1,  1,  2,  2,  4,  4,  6,  6,  8,  8,  8,  10, 12, 16, 12, 17, 16, 18, 21, 20,
     23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68},
    {0,  1,  1,  2,  4,  4,  4,  5,  6,  8,  8,  11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
     25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81},
}};

// Per version, the centres of the alignment patterns along each axis
// (unused entries are 0).
constexpr std::array<std::array<uint8_t, 7>, 41> alignmentCentres = {{
    {},
    {},
    {6, 18},
    {6, 22},
    {6, 26},
    {6, 30},
    {6, 34},
    {6, 22, 38},
    {6, 24, 42},
    {6, 26, 46},
    {6, 28, 50},
    {6, 30, 54},
    {6, 32, 58},
    {6, 34, 62},
    {6, 26, 46, 66},
    {6, 26, 48, 70},
    {6, 26, 50, 74},
    {6, 30, 54, 78},
    {6, 30, 56, 82},
    {6, 30, 58, 86},
    {6, 34, 62, 90},
    {6, 28, 50, 72, 94},
    {6, 26, 50, 74, 98},
    {6, 30, 54, 78, 102},
    {6, 28, 54, 80, 106},
    {6, 32, 58, 84, 110},
    {6, 30, 58, 86, 114},
    {6, 34, 62, 90, 118},
    {6, 26, 50, 74, 98, 122},
    {6, 30, 54, 78, 102, 126},
    {6, 26, 52, 78, 104, 130},
    {6, 30, 56, 82, 108, 134},
    {6, 34, 60, 86, 112, 138},
    {6, 30, 58, 86, 114, 142},
    {6, 34, 62, 90, 118, 146},
    {6, 30, 54, 78, 102, 126, 150},
    {6, 24, 50, 76, 102, 128, 154},
    {6, 28, 54, 80, 106, 132, 158},
    {6, 32, 58, 84, 110, 136, 162},
    {6, 26, 54, 82, 110, 138, 166},
    {6, 30, 58, 86, 114, 142, 170},
}};

constexpr int byteModeIndicator = 0b0100;

// The character count of a byte-mode segment takes 8 bits up to version 9
// and 16 bits from version 10 on.
int byteCountBits(int version) { return version <= 9 ? 8 : 16; }

// Pad codewords that fill the data capacity after the terminator.
constexpr uint8_t padCodewords[2] = {0xEC, 0x11};

size_t levelIndex(QrEcc level) { return static_cast<size_t>(level); }

// GF(256) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1, through
// tables of powers of α = 2 and their logarithms.
struct GaloisTables {
  std::array<uint8_t, 512> exp{};  // doubled so exp[log a + log b] needs no modulo
  std::array<uint8_t, 256> log{};

  constexpr GaloisTables() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }

  constexpr uint8_t multiply(uint8_t a, uint8_t b) const {
    if (a == 0 || b == 0) return 0;
    return exp[log[a] + log[b]];
  }
};

constexpr GaloisTables gf;

// The generator polynomial of degree n, Π (x - α^i) for i in 0..n-1, with
// its coefficients from the highest power down; the leading 1 is included.
std::vector<uint8_t> generatorPolynomial(int degree) {
  std::vector<uint8_t> g{1};
  for (int i = 0; i < degree; ++i) {
    // Multiply by (x + α^i); subtraction is addition in GF(2^8).
    std::vector<uint8_t> next(g.size() + 1, 0);
    for (size_t j = 0; j < g.size(); ++j) {
      next[j] ^= g[j];
      next[j + 1] ^= gf.multiply(g[j], gf.exp[i]);
    }
    g = std::move(next);
  }
  return g;
}

// Appends the low `count` bits of `value`, most significant first.
struct BitWriter {
  std::vector<uint8_t> bytes;
  size_t bitLength = 0;

  void append(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (bitLength % 8 == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (bitLength % 8));
      ++bitLength;
    }
  }
};

// Bit i of a BCH-protected information word.
bool bit(uint32_t word, int i) { return ((word >> i) & 1) != 0; }

// The remainder of `data` × x^degree divided by the generator polynomial
// `generator` (of the given degree, leading term included) over GF(2).
uint32_t bchRemainder(uint32_t data, uint32_t generator, int degree) {
  uint32_t value = data << degree;
  for (int i = 31; i >= degree; --i) {
    if (bit(value, i)) value ^= generator << (i - degree);
  }
  return value;
}

class Painter {
 public:
  explicit Painter(QrCanvas& canvas) : c_(canvas) {}

  void set(int row, int col, bool dark) {
    size_t i = c_.at(row, col);
    c_.dark[i] = dark ? 1 : 0;
    c_.reserved[i] = 1;
  }

  // A finder pattern with its light separator; the corner (row, col) is its
  // top-left module. Parts of the separator outside the symbol are dropped.
  void finder(int row, int col) {
    for (int dr = -1; dr <= 7; ++dr) {
      for (int dc = -1; dc <= 7; ++dc) {
        int r = row + dr, cc = col + dc;
        if (r < 0 || r >= c_.size || cc < 0 || cc >= c_.size) continue;
        int ring = std::max(std::abs(dr - 3), std::abs(dc - 3));
        set(r, cc, ring != 2 && ring != 4);
      }
    }
  }

  // A 5 × 5 alignment pattern centred on (row, col).
  void alignment(int row, int col) {
    for (int dr = -2; dr <= 2; ++dr) {
      for (int dc = -2; dc <= 2; ++dc) set(row + dr, col + dc, std::max(std::abs(dr), std::abs(dc)) != 1);
    }
  }

  // Both copies of the format information; bit 14 is the most significant.
  void format(uint16_t bits) {
    const int n = c_.size;
    // Around the top-left finder: up column 8, then left along row 8,
    // stepping over the timing patterns.
    for (int i = 0; i <= 5; ++i) set(i, 8, bit(bits, i));
    set(7, 8, bit(bits, 6));
    set(8, 8, bit(bits, 7));
    set(8, 7, bit(bits, 8));
    for (int i = 9; i <= 14; ++i) set(8, 14 - i, bit(bits, i));
    // Split between the other two finders: bits 0..7 along row 8 from the
    // right edge, bits 8..14 down column 8 towards the bottom edge.
    for (int i = 0; i <= 7; ++i) set(8, n - 1 - i, bit(bits, i));
    for (int i = 8; i <= 14; ++i) set(n - 15 + i, 8, bit(bits, i));
  }

  // Both copies of the version information: a 3 × 6 block left of the
  // top-right finder and its transpose above the bottom-left finder.
  void version(uint32_t bits) {
    const int n = c_.size;
    for (int i = 0; i < 18; ++i) {
      int across = n - 11 + i % 3, along = i / 3;
      set(along, across, bit(bits, i));
      set(across, along, bit(bits, i));
    }
  }

 private:
  QrCanvas& c_;
};

}  // namespace

int totalCodewords(int version) { return totalCodewordsByVersion[version]; }

int dataCodewords(int version, QrEcc level) {
  size_t l = levelIndex(level);
  return totalCodewords(version) - blockCount[l][version] * ecCodewordsPerBlock[l][version];
}

int byteCapacity(int version, QrEcc level) {
  return (dataCodewords(version, level) * 8 - 4 - byteCountBits(version)) / 8;
}

int remainderBits(int version) {
  if (version >= 2 && version <= 6) return 7;
  if (version >= 14 && version <= 20) return 3;
  if (version >= 21 && version <= 27) return 4;
  if (version >= 28 && version <= 34) return 3;
  return 0;  // versions 1, 7 to 13 and 35 to 40
}

std::span<const uint8_t> alignmentPositions(int version) {
  const auto& row = alignmentCentres[version];
  size_t count = 0;
  while (count < row.size() && row[count] != 0) ++count;
  return std::span<const uint8_t>(row.data(), count);
}

std::vector<uint8_t> reedSolomonRemainder(std::span<const uint8_t> data, int ecLength) {
  const std::vector<uint8_t> generator = generatorPolynomial(ecLength);
  std::vector<uint8_t> remainder(ecLength, 0);
  for (uint8_t d : data) {
    uint8_t factor = d ^ remainder[0];
    remainder.erase(remainder.begin());
    remainder.push_back(0);
    for (int j = 0; j < ecLength; ++j) remainder[j] ^= gf.multiply(generator[j + 1], factor);
  }
  return remainder;
}

std::vector<uint8_t> interleaveBlocks(std::span<const uint8_t> data, int version, QrEcc level) {
  size_t l = levelIndex(level);
  const int blocks = blockCount[l][version];
  const int ecLength = ecCodewordsPerBlock[l][version];
  const int shortLength = static_cast<int>(data.size()) / blocks;
  const int longBlocks = static_cast<int>(data.size()) % blocks;
  const int shortBlocks = blocks - longBlocks;

  std::vector<std::span<const uint8_t>> dataBlocks;
  std::vector<std::vector<uint8_t>> ecBlocks;
  size_t offset = 0;
  for (int b = 0; b < blocks; ++b) {
    size_t length = static_cast<size_t>(shortLength) + (b < shortBlocks ? 0 : 1);
    dataBlocks.push_back(data.subspan(offset, length));
    ecBlocks.push_back(reedSolomonRemainder(dataBlocks.back(), ecLength));
    offset += length;
  }

  std::vector<uint8_t> out;
  out.reserve(data.size() + static_cast<size_t>(blocks) * ecLength);
  for (int i = 0; i <= shortLength; ++i) {
    for (const auto& block : dataBlocks) {
      if (static_cast<size_t>(i) < block.size()) out.push_back(block[i]);
    }
  }
  for (int i = 0; i < ecLength; ++i) {
    for (const auto& block : ecBlocks) out.push_back(block[i]);
  }
  return out;
}

uint16_t formatBits(QrEcc level, int mask) {
  // The two level bits are not in the order of the levels' strength.
  static constexpr uint32_t levelBits[4] = {0b01, 0b00, 0b11, 0b10};
  uint32_t data = (levelBits[levelIndex(level)] << 3) | static_cast<uint32_t>(mask);
  uint32_t word = (data << 10) | bchRemainder(data, 0b10100110111, 10);
  return static_cast<uint16_t>(word ^ 0b101010000010010);
}

uint32_t versionBits(int version) {
  uint32_t data = static_cast<uint32_t>(version);
  return (data << 12) | bchRemainder(data, 0b1111100100101, 12);
}

QrCanvas drawFunctionPatterns(int version, QrEcc level) {
  QrCanvas canvas;
  canvas.version = version;
  canvas.size = symbolSize(version);
  const int n = canvas.size;
  canvas.dark.assign(static_cast<size_t>(n) * n, 0);
  canvas.reserved.assign(static_cast<size_t>(n) * n, 0);
  Painter paint(canvas);

  for (int i = 0; i < n; ++i) {
    paint.set(6, i, i % 2 == 0);
    paint.set(i, 6, i % 2 == 0);
  }
  paint.finder(0, 0);
  paint.finder(0, n - 7);
  paint.finder(n - 7, 0);

  auto centres = alignmentPositions(version);
  const size_t last = centres.empty() ? 0 : centres.size() - 1;
  for (size_t i = 0; i < centres.size(); ++i) {
    for (size_t j = 0; j < centres.size(); ++j) {
      bool underFinder = (i == 0 && j == 0) || (i == 0 && j == last) || (i == last && j == 0);
      if (!underFinder) paint.alignment(centres[i], centres[j]);
    }
  }

  paint.format(formatBits(level, maskPattern));
  paint.set(n - 8, 8, true);  // the dark module beside the bottom-left finder
  if (version >= 7) paint.version(versionBits(version));
  return canvas;
}

void placeCodewords(QrCanvas& canvas, std::span<const uint8_t> codewords) {
  const int n = canvas.size;
  const size_t totalBits = codewords.size() * 8;
  size_t next = 0;
  bool upward = true;
  for (int right = n - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;  // the vertical timing pattern takes a whole column
    for (int step = 0; step < n; ++step) {
      int row = upward ? n - 1 - step : step;
      for (int col = right; col >= right - 1; --col) {
        size_t i = canvas.at(row, col);
        if (canvas.reserved[i]) continue;
        bool on = false;
        if (next < totalBits) {
          on = ((codewords[next / 8] >> (7 - next % 8)) & 1) != 0;
          ++next;
        }
        bool inverted = (row + col) % 2 == 0;  // mask pattern 0
        canvas.dark[i] = (on != inverted) ? 1 : 0;
      }
    }
    upward = !upward;
  }
}

}  // namespace qr

Result<QrCode> encodeQr(std::string_view bytes, QrEcc level) {
  int version = qr::minVersion;
  while (version <= qr::maxVersion && static_cast<size_t>(qr::byteCapacity(version, level)) < bytes.size()) {
    ++version;
  }
  if (version > qr::maxVersion) return fail("text too long to encode as QR");

  const size_t capacityBits = static_cast<size_t>(qr::dataCodewords(version, level)) * 8;
  qr::BitWriter bits;
  bits.bytes.reserve(capacityBits / 8);
  bits.append(qr::byteModeIndicator, 4);
  bits.append(static_cast<uint32_t>(bytes.size()), qr::byteCountBits(version));
  for (char c : bytes) bits.append(static_cast<unsigned char>(c), 8);
  // Terminator of up to four zero bits, zero bits to the next codeword, then
  // alternating pad codewords up to the capacity.
  bits.append(0, static_cast<int>(std::min<size_t>(4, capacityBits - bits.bitLength)));
  if (bits.bitLength % 8 != 0) bits.append(0, static_cast<int>(8 - bits.bitLength % 8));
  for (size_t k = 0; bits.bytes.size() < capacityBits / 8; ++k) bits.bytes.push_back(qr::padCodewords[k % 2]);

  qr::QrCanvas canvas = qr::drawFunctionPatterns(version, level);
  qr::placeCodewords(canvas, qr::interleaveBlocks(bits.bytes, version, level));

  QrCode code;
  code.version = version;
  code.size = canvas.size;
  code.modules = std::move(canvas.dark);
  return code;
}

}  // namespace korvel
