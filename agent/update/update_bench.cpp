// Staging an update of 1, 10 and 50 MiB from a transport that makes the body
// as it is read: the throughput of writing and hashing in one pass, and the
// growth of the process's peak resident memory during the download, which
// stays flat because the body only ever passes through one fixed buffer.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>

#include "base/files.h"
#include "base/platform.h"
#include "update/download.h"
#include "update/official_download.h"
#include "update/sha256.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

char patternByte(int64_t i) { return static_cast<char>((i * 131 + i / 7919) & 0xff); }

class PatternBody final : public HttpBody {
 public:
  explicit PatternBody(int64_t size) : size_(size) {}
  Result<size_t> read(char* buffer, size_t size) override {
    int64_t end = std::min(size_, at_ + static_cast<int64_t>(size));
    for (int64_t i = at_; i < end; ++i) buffer[i - at_] = patternByte(i);
    size_t n = static_cast<size_t>(end - at_);
    at_ = end;
    return n;
  }

 private:
  int64_t size_;
  int64_t at_ = 0;
};

class PatternTransport final : public HttpTransport {
 public:
  explicit PatternTransport(int64_t size) : size_(size) {}
  Result<TransportResponse> exchange(const TransportRequest&, std::stop_token) override {
    TransportResponse response;
    response.statusCode = 200;
    response.reason = "OK";
    response.body = std::make_unique<PatternBody>(size_);
    return response;
  }

 private:
  int64_t size_;
};

std::string patternDigest(int64_t size) {
  auto digest = Sha256::create().value();
  PatternBody body(size);
  char chunk[65536];
  for (;;) {
    size_t n = body.read(chunk, sizeof chunk).value();
    if (n == 0) break;
    (void)digest.update(std::string_view(chunk, n));
  }
  return digest.hexDigest().value();
}

long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_StageUpdate(benchmark::State& state) {
  const int64_t size = state.range(0) << 20;
  fs::path dir = fs::temp_directory_path() / ("korvel-update-bench-" + std::to_string(processId()));
  fs::create_directories(dir);
  DownloadSettings settings;
  settings.transport = std::make_shared<PatternTransport>(size);
  settings.executablePath = [&dir]() -> Result<std::string> { return (dir / "korvel-agent").string(); };
  AgentUpdateCommand command{"bench", "agent.update", "9.9.9",
                             "https://" + std::string(officialDownloadHost) + "/downloads/korvel-agent-9.9.9",
                             patternDigest(size)};
  RunContext ctx;
  long before = peakResidentKiB();
  for (auto _ : state) {
    auto staged = downloadUpdate(ctx, command, settings);
    if (!staged) {
      state.SkipWithError(staged.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(peakResidentKiB() - before);
  fs::remove_all(dir);
}
// Smallest first: peak memory only grows, so a larger download that needed
// more memory would show as growth.
BENCHMARK(BM_StageUpdate)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel
