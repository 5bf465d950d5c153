// The cost of the snapshot every heartbeat takes with both probes off:
// reading the counters, the host name and the processor count.

#include <benchmark/benchmark.h>

#include "telemetry/snapshot.h"
#include "telemetry/system.h"
#include "telemetry/system_metrics.h"

namespace korvel {
namespace {

void BM_CollectWithProbesOff(benchmark::State& state) {
  const auto started = Clock::now();
  for (auto _ : state) {
    Metrics metrics = collect(started);
    benchmark::DoNotOptimize(metrics);
  }
}
BENCHMARK(BM_CollectWithProbesOff)->MeasureProcessCPUTime()->UseRealTime();

void BM_ReadRawSystemMetrics(benchmark::State& state) {
  for (auto _ : state) {
    auto raw = readRawSystemMetrics();
    benchmark::DoNotOptimize(raw);
  }
}
BENCHMARK(BM_ReadRawSystemMetrics)->MeasureProcessCPUTime()->UseRealTime();

void BM_HostName(benchmark::State& state) {
  for (auto _ : state) {
    auto name = hostName();
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_HostName);

}  // namespace
}  // namespace korvel
