// What a hostile control-plane answer costs: a heartbeat answer that is a
// small gzip body inflating to megabytes of members the agent ignores.
// Reports the growth of peak resident memory over the memory held before
// the answer (peak_growth_KiB) next to the time per answer.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>

#include "base/peak_memory.h"
#include "controlplane/client.h"
#include "net/gzip_body.h"

namespace korvel {
namespace {

std::string gzipped(const std::string& plain) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// {"ok":true,"x":[0,0,...]}: `values` ignored values behind a known member.
std::string ignoredArrayAnswer(size_t values) {
  std::string text = R"({"ok":true,"x":[)";
  for (size_t i = 0; i < values; ++i) text += i == 0 ? "0" : ",0";
  text += "]}";
  return text;
}

class MemoryBody final : public HttpBody {
 public:
  explicit MemoryBody(const std::string& data) : data_(data) {}
  Result<size_t> read(char* buffer, size_t size) override {
    size_t n = std::min(size, data_.size() - offset_);
    std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  const std::string& data_;
  size_t offset_ = 0;
};

// Answers every exchange with the same gzip-coded body, inflated on the fly
// as the platform transports do.
class GzipTransport final : public HttpTransport {
 public:
  explicit GzipTransport(std::string coded) : coded_(std::move(coded)) {}
  Result<TransportResponse> exchange(const TransportRequest&, std::stop_token) override {
    TransportResponse response;
    response.statusCode = 200;
    response.body = inflatingBody(std::make_unique<MemoryBody>(coded_));
    return response;
  }

 private:
  std::string coded_;
};

void BM_HeartbeatAnswerGzipBomb(benchmark::State& state) {
  const std::string coded = gzipped(ignoredArrayAnswer(static_cast<size_t>(state.range(0))));
  Client c = makeClient("https://api.korvel.test", std::make_shared<GzipTransport>(coded));
  RunContext ctx;
  benchmarking::resetPeakResident();
  const int64_t before = benchmarking::procStatusKiB("VmRSS");
  for (auto _ : state) {
    HeartbeatResponse answer;
    auto status = c.post(ctx, "/v1/agents/heartbeat", "token", HeartbeatRequest{}, &answer);
    benchmark::DoNotOptimize(status);
  }
  state.counters["coded_bytes"] = static_cast<double>(coded.size());
  state.counters["peak_growth_KiB"] = static_cast<double>(benchmarking::procStatusKiB("VmHWM") - before);
}
// About 2 KB and 32 KB of gzip.
BENCHMARK(BM_HeartbeatAnswerGzipBomb)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel
