#pragma once

// QR Code symbols (ISO/IEC 18004, Model 2) for the pairing image.
//
// encodeQr turns a text into one symbol: a single byte-mode segment holding
// the text's bytes as they are (no ECI designator), the smallest version from
// 1 to 40 that holds it at the requested error-correction level, and always
// mask pattern 0. The output is therefore a pure function of the text and
// the level, which keeps the pairing image byte-for-byte reproducible.
// Masks are not scored: every conforming scanner reads any of the eight.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel {

// How much of a symbol may be damaged and still be read: about 7 %, 15 %,
// 25 % and 30 % of the codewords.
enum class QrEcc { low, medium, quartile, high };

// A finished QR symbol. `version` lies in 1..40, `size` is 17 + 4 × version
// modules on a side, and `modules` holds size × size entries row by row,
// 1 for a dark module and 0 for a light one. The quiet zone is not included.
struct QrCode {
  int version = 0;
  int size = 0;
  std::vector<uint8_t> modules;

  bool dark(int row, int col) const { return modules[static_cast<size_t>(row) * size + col] != 0; }
};

// Encodes `bytes` as one byte-mode segment at `level`. Fails with "text too
// long to encode as QR" when even version 40 cannot hold them.
Result<QrCode> encodeQr(std::string_view bytes, QrEcc level);

// The steps of the encoder, named so they can be checked one at a time.
namespace qr {

inline constexpr int minVersion = 1;
inline constexpr int maxVersion = 40;

// The only mask pattern used: a module of the encoding region is inverted
// where its row plus column is even.
inline constexpr int maskPattern = 0;

// Modules on a side of a symbol of `version`.
constexpr int symbolSize(int version) { return 17 + 4 * version; }

// Codewords (data plus error correction) a symbol of `version` carries.
int totalCodewords(int version);

// Codewords left for data at `level`.
int dataCodewords(int version, QrEcc level);

// The most bytes one byte-mode segment can carry at `version` and `level`.
int byteCapacity(int version, QrEcc level);

// Bits of the encoding region that no codeword fills (they stay 0 before
// masking).
int remainderBits(int version);

// The centres of the alignment patterns along each axis; empty for version 1.
std::span<const uint8_t> alignmentPositions(int version);

// The `ecLength` error-correction codewords of one block: the remainder of
// the block's data, as a polynomial over GF(256) shifted up by ecLength,
// divided by the generator polynomial whose roots are α^0 .. α^(ecLength-1).
std::vector<uint8_t> reedSolomonRemainder(std::span<const uint8_t> data, int ecLength);

// Splits a full set of data codewords into the blocks of `version` and
// `level`, adds each block's error correction and interleaves them: the
// i-th data codeword of every block in turn (shorter blocks first, which
// simply have none for the last round), then the i-th error-correction
// codeword of every block in turn.
std::vector<uint8_t> interleaveBlocks(std::span<const uint8_t> data, int version, QrEcc level);

// The 15-bit format information: level and mask protected by a BCH(15,5)
// code and XOR-ed with 101010000010010 so that it is never all light.
uint16_t formatBits(QrEcc level, int mask);

// The 18-bit version information of versions 7 and up: the version in six
// bits followed by a BCH(18,6) remainder.
uint32_t versionBits(int version);

// A symbol under construction: the modules drawn so far, and which of them
// belong to function patterns (finders with separators, timing, alignment,
// the dark module, format and version information) rather than to the
// encoding region.
struct QrCanvas {
  int version = 0;
  int size = 0;
  std::vector<uint8_t> dark;
  std::vector<uint8_t> reserved;

  size_t at(int row, int col) const { return static_cast<size_t>(row) * size + col; }
};

// A canvas with every function pattern of `version` drawn, the format
// information for `level` and mask pattern 0 included.
QrCanvas drawFunctionPatterns(int version, QrEcc level);

// Fills the encoding region with the codewords' bits, most significant bit
// first, in the two-column zigzag from the bottom-right corner, then applies
// mask pattern 0 to the whole encoding region (remainder bits included).
void placeCodewords(QrCanvas& canvas, std::span<const uint8_t> codewords);

}  // namespace qr

}  // namespace korvel
