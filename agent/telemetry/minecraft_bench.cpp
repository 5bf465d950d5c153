// What a hostile game-server status document costs: the largest document
// the probe accepts (1 MiB), made of small members the probe ignores.
// Reports the growth of peak resident memory over the memory held before
// decoding (peak_growth_KiB) next to the time per document.

#include <benchmark/benchmark.h>

#include "base/peak_memory.h"
#include "telemetry/minecraft.h"

namespace korvel {
namespace {

constexpr size_t maxDocumentBytes = 1 << 20;

std::string largestStatusDocument() {
  std::string text = R"({"version":{"name":"1.21.4"},"players":{"online":3,"max":20},"x":[0)";
  while (text.size() + 4 < maxDocumentBytes) text += ",0";
  text += "]}";
  return text;
}

void BM_DecodeLargestStatusDocument(benchmark::State& state) {
  const std::string document = largestStatusDocument();
  benchmarking::resetPeakResident();
  const int64_t before = benchmarking::procStatusKiB("VmRSS");
  for (auto _ : state) {
    auto status = decodeMinecraftStatus(document);
    if (!status) state.SkipWithError(status.error().message().c_str());
    benchmark::DoNotOptimize(status);
  }
  state.counters["document_bytes"] = static_cast<double>(document.size());
  state.counters["peak_growth_KiB"] = static_cast<double>(benchmarking::procStatusKiB("VmHWM") - before);
}
BENCHMARK(BM_DecodeLargestStatusDocument)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel
