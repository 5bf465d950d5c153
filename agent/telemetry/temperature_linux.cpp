#include "telemetry/temperature.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/text.h"
#include "telemetry/temperature_linux.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;

// A sensor file holds one integer in thousandths of a degree.
std::optional<double> readMillidegrees(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[64];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text = trimSpace(std::string_view(buffer, static_cast<size_t>(n)));
  long long millidegrees = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), millidegrees);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(millidegrees) / 1000;
}

// Calls `visit` for every entry of `folder` whose name starts with `prefix`;
// a missing or unreadable folder has no entries.
template <class Visit>
void forEachEntry(const fs::path& folder, std::string_view prefix, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) visit(it->path(), name);
  }
}

// What a reading on its worker thread hands back; shared so that a worker
// still stuck in a sensor read after the limit can finish on its own.
struct PendingReading {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<double>> result;
};

}  // namespace

Result<double> highestSensorCelsius(const std::string& sysRoot) {
  std::optional<double> highest;
  auto consider = [&](const fs::path& path) {
    if (auto value = readMillidegrees(path); value && (!highest || *value > *highest)) highest = value;
  };
  const fs::path root(sysRoot);
  forEachEntry(root / "class" / "hwmon", "hwmon", [&](const fs::path& device, const std::string&) {
    forEachEntry(device, "temp", [&](const fs::path& file, const std::string& name) {
      if (name.ends_with("_input")) consider(file);
    });
  });
  forEachEntry(root / "class" / "thermal", "thermal_zone",
               [&](const fs::path& zone, const std::string&) { consider(zone / "temp"); });
  if (!highest) return fail("no supported temperature sensor found");
  return *highest;
}

Result<double> readTemperatureCelsius() {
  // Some hwmon drivers talk to slow buses and a read can stall; the scan
  // runs on a thread of its own so the limit holds regardless.
  auto pending = std::make_shared<PendingReading>();
  try {
    std::thread([pending] {
      auto result = highestSensorCelsius("/sys");
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(result);
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("start sensor scan: ") + e.what());
  }
  std::unique_lock lock(pending->mutex);
  auto& result = pending->result;
  if (!pending->done.wait_for(lock, temperatureQueryLimit, [&] { return pending->result.has_value(); }) || !result) {
    return fail(Error("temperature sensors gave no answer within " + formatDuration(temperatureQueryLimit),
                      ErrorKind::timedOut));
  }
  return std::move(*result);
}

}  // namespace korvel
