// Our symbols, module for module, against libqrcodegen's for the same bytes
// with the same choices: one byte segment, mask 0, no level boost.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pairing/qr.h"

#ifdef KORVEL_HAVE_QRCODEGEN
#include <qrcodegen.hpp>
#endif

namespace korvel {
namespace {

#ifdef KORVEL_HAVE_QRCODEGEN

qrcodegen::QrCode::Ecc referenceLevel(QrEcc level) {
  switch (level) {
    case QrEcc::low: return qrcodegen::QrCode::Ecc::LOW;
    case QrEcc::medium: return qrcodegen::QrCode::Ecc::MEDIUM;
    case QrEcc::quartile: return qrcodegen::QrCode::Ecc::QUARTILE;
    case QrEcc::high: return qrcodegen::QrCode::Ecc::HIGH;
  }
  return qrcodegen::QrCode::Ecc::MEDIUM;
}

// Deterministic bytes spanning all 256 values, so that pad-like bytes,
// zero bytes and high bytes all appear in the data.
std::string sampleBytes(size_t length, uint32_t seed) {
  std::string out;
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1664525u + 1013904223u;
    out += static_cast<char>(x >> 24);
  }
  return out;
}

// Compares the whole symbol and reports the first differing module.
void expectSameAsReference(const std::string& bytes, QrEcc level) {
  auto ours = encodeQr(bytes, level);
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  auto reference = qrcodegen::QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(data)}, referenceLevel(level),
                                                     qrcodegen::QrCode::MIN_VERSION, qrcodegen::QrCode::MAX_VERSION,
                                                     /*mask=*/0, /*boostEcl=*/false);
  ASSERT_EQ(ours->version, reference.getVersion()) << "length " << bytes.size();
  ASSERT_EQ(ours->size, reference.getSize());
  for (int row = 0; row < ours->size; ++row) {
    for (int col = 0; col < ours->size; ++col) {
      ASSERT_EQ(ours->dark(row, col), reference.getModule(col, row))
          << "version " << ours->version << ", length " << bytes.size() << ", module row " << row << " column " << col;
    }
  }
}

TEST(QrReference, LevelMAtBothEndsOfEveryVersion) {
  for (int version = qr::minVersion; version <= qr::maxVersion; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    const size_t largest = static_cast<size_t>(qr::byteCapacity(version, QrEcc::medium));
    const size_t smallest = version == 1 ? 0 : static_cast<size_t>(qr::byteCapacity(version - 1, QrEcc::medium)) + 1;
    for (size_t length : {smallest, largest}) {
      std::string bytes = sampleBytes(length, static_cast<uint32_t>(version));
      expectSameAsReference(bytes, QrEcc::medium);
      auto code = encodeQr(bytes, QrEcc::medium);
      ASSERT_TRUE(code.has_value());
      EXPECT_EQ(code->version, version) << "length " << length;
    }
  }
}

TEST(QrReference, PairingPayloads) {
  for (std::string code : {"", "ABC123", "a b&c#d?e", "  x  ", "ÄÖÜ-äöü-ß", "配对码", "ABCDEFGHIJKLMNOPQRSTUVW"}) {
    SCOPED_TRACE(code);
    expectSameAsReference("korvel://pair?code=" + code, QrEcc::medium);
  }
  expectSameAsReference("korvel://pair", QrEcc::medium);  // the pinned symbol of qr_test
}

// The other levels share everything but their tables and format bits.
TEST(QrReference, OtherLevels) {
  for (QrEcc level : {QrEcc::low, QrEcc::quartile, QrEcc::high}) {
    for (int version : {1, 2, 5, 7, 9, 10, 14, 21, 27, 28, 35, 40}) {
      SCOPED_TRACE("level " + std::to_string(static_cast<int>(level)) + ", version " + std::to_string(version));
      expectSameAsReference(sampleBytes(static_cast<size_t>(qr::byteCapacity(version, level)), 77), level);
    }
  }
}

#else

TEST(QrReference, NeedsLibqrcodegen) { GTEST_SKIP() << "libqrcodegencpp not found at configure time"; }

#endif

}  // namespace
}  // namespace korvel
