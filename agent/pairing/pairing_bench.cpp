// The cost of making a pairing image: encoding the payload of a 6-character
// code (version 2) and rendering it as PNG bytes, without the file writes.

#include <benchmark/benchmark.h>

#include "pairing/pairing.h"
#include "pairing/png.h"
#include "pairing/qr.h"

namespace korvel {
namespace {

void BM_EncodePairingSymbol(benchmark::State& state) {
  const std::string payload = pairingPayload("ABC123");
  for (auto _ : state) {
    auto code = encodeQr(payload, QrEcc::medium);
    benchmark::DoNotOptimize(code);
  }
}
BENCHMARK(BM_EncodePairingSymbol);

void BM_RenderPairingImage(benchmark::State& state) {
  auto code = encodeQr(pairingPayload("ABC123"), QrEcc::medium);
  if (!code) {
    state.SkipWithError("encode failed");
    return;
  }
  for (auto _ : state) {
    auto png = renderQrPng(*code);
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_RenderPairingImage);

void BM_EncodeAndRenderPairingImage(benchmark::State& state) {
  const std::string payload = pairingPayload("ABC123");
  for (auto _ : state) {
    auto code = encodeQr(payload, QrEcc::medium);
    auto png = renderQrPng(*code);
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_EncodeAndRenderPairingImage);

// The largest symbol, for scale.
void BM_EncodeAndRenderVersion40(benchmark::State& state) {
  const std::string payload = pairingPayload(std::string(2312, 'L'));
  for (auto _ : state) {
    auto code = encodeQr(payload, QrEcc::medium);
    auto png = renderQrPng(*code);
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_EncodeAndRenderVersion40);

}  // namespace
}  // namespace korvel
