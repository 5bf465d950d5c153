/*
 * Checks the rounding helpers, the turning of processor counters into usage and the reuse of
 * temperature attempts. The collection and caching tests hand the ...From functions a record of
 * their own, so no state passes from one test to another. The order of calls inside a test
 * matters, since a call is measured against what earlier ones left in that record. Two tests put
 * several threads on one record, and the last test goes through the process-wide record and reads
 * the real machine.
 */
#include "telemetry/system_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(UsagePercent, RoundsToOneDecimalWithHalvesAwayFromZero) {
  struct Case {
    uint64_t used, total;
    double want;
  };
  // Exact comparison of doubles works because usagePercent ends by dividing a whole number by 10,
  // and 63 / 10 is the same double as the literal 6.3. The UINT64_MAX row needs both counts turned
  // into doubles before the multiplication by 1000, which would overflow in integers.
  const Case cases[] = {
      {1, 16, 6.3},    // 62.5 rounds up to 63
      {1, 3, 33.3},    //
      {2, 3, 66.7},    //
      {1, 2000, 0.1},  // 0.5 rounds up to 1
      {1, 20001, 0},   // 0.049... rounds down
      {5, 5, 100},     //
      {0, 5, 0},       //
      {0, 0, 0},       // no time at all
      {7, 0, 0},       //
      {6, 5, 0},       // more used than there is
      {UINT64_MAX, UINT64_MAX, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usagePercent(c.used, c.total), c.want) << c.used << " of " << c.total;
  }
}

TEST(RoundToTenth, HalvesGoAwayFromZero) {
  // 47.25 * 10 is exactly 472.5, a true tie that goes to 473, and its negative goes to -473. 47.24
  // gives about 472.4 and falls to 472.
  EXPECT_EQ(roundToTenth(47.25), 47.3);
  EXPECT_EQ(roundToTenth(-47.25), -47.3);
  EXPECT_EQ(roundToTenth(47.24), 47.2);
  EXPECT_EQ(roundToTenth(200), 200);
}

// A counter source the test scripts reading by reading.
struct ScriptedCounters {
  // Consumed in order through next; at() throws when a test collects more often than it has
  // scripted.
  std::vector<Result<RawSystemMetrics>> readings;
  size_t next = 0;
  int temperatureCalls = 0;

  SystemMetrics collect(CpuSample& sample, bool includeTemperature, std::optional<double> temperature = 41.5) {
    return collectSystemMetricsFrom(
        sample, [&]() { return readings.at(next++); },
        [&]() {
          // Counting the calls lets a test tell a reader that had no value from one that was not
          // asked.
          ++temperatureCalls;
          return temperature;
        },
        includeTemperature);
  }
};

RawSystemMetrics reading(uint64_t idle, uint64_t total) {
  RawSystemMetrics raw;
  raw.cpuIdle = idle;
  raw.cpuTotal = total;
  raw.memoryUsedBytes = 3 << 20;
  raw.memoryTotalBytes = 8 << 20;
  // Too large for 32 bits, so a copy through a narrower type would change the figure.
  raw.diskUsedBytes = 10'000'000'000;
  raw.diskTotalBytes = 50'000'000'000;
  raw.systemUptimeSeconds = 12345;
  return raw;
}

TEST(CollectSystemMetrics, UsageComesFromTheDifferenceToThePreviousGoodReading) {
  struct Step {
    Result<RawSystemMetrics> read;
    double wantUsage;
    const char* why;
  };
  // The rows form one sequence over a single record, so their order matters. Row two is 800 - 750
  // = 50 idle of 1100 - 1000 = 100. The failed row leaves 800 and 1100 in place, so the next one
  // sees 100 idle of 200. At 150 of 410 idle grew by 50 but the total by 10, which clamps the busy
  // time to 0; the last row adds 16 to the total and nothing to idle.
  const Step steps[] = {
      {reading(750, 1000), 25, "first reading: the average since boot"},
      {reading(800, 1100), 50, "busy 50 of 100"},
      {reading(800, 1100), 0, "identical counters: no time passed"},
      {fail("GetSystemTimes failed"), 0, "a failed reading"},
      {reading(900, 1300), 50, "measured against the last good reading, not the failed one"},
      {reading(100, 400), 75, "counters went back: the totals since boot stand in"},
      {reading(150, 410), 0, "idle grew more than the total: nothing counted as busy"},
      {reading(150, 426), 100, "all busy"},
  };
  CpuSample sample;
  ScriptedCounters counters;
  for (const Step& step : steps) counters.readings.push_back(step.read);
  for (const Step& step : steps) {
    SystemMetrics got = counters.collect(sample, false);
    EXPECT_EQ(got.cpuUsagePercent, step.wantUsage) << step.why;
  }
  EXPECT_EQ(sample.idle, 150u);
  EXPECT_EQ(sample.total, 426u);
}

TEST(CollectSystemMetrics, CopiesTheReadingAndAsksForTheTemperatureOnlyWhenIncluded) {
  CpuSample sample;
  ScriptedCounters counters;
  counters.readings = {reading(1, 4), reading(1, 4), reading(1, 4)};

  SystemMetrics without = counters.collect(sample, false);
  EXPECT_EQ(counters.temperatureCalls, 0);
  EXPECT_FALSE(without.temperatureCelsius.has_value());
  EXPECT_EQ(without.memoryUsedBytes, 3u << 20);
  EXPECT_EQ(without.memoryTotalBytes, 8u << 20);
  EXPECT_EQ(without.diskUsedBytes, 10'000'000'000u);
  EXPECT_EQ(without.diskTotalBytes, 50'000'000'000u);
  EXPECT_EQ(without.systemUptimeSeconds, 12345);

  SystemMetrics with = counters.collect(sample, true);
  EXPECT_EQ(counters.temperatureCalls, 1);
  EXPECT_EQ(with.temperatureCelsius, 41.5);

  // Here the reader is asked and has nothing to give, while in the first call it is not asked.
  SystemMetrics noSensor = counters.collect(sample, true, std::nullopt);
  EXPECT_FALSE(noSensor.temperatureCelsius.has_value());
}

TEST(CollectSystemMetrics, AFailedReadingIsAllZeroWithoutTemperatureAndKeepsThePreviousCounters) {
  CpuSample sample;
  // Values other than the defaults, so a failed reading that cleared or replaced the record would
  // show below.
  sample.idle = 70;
  sample.total = 100;
  ScriptedCounters counters;
  for (const char* message : {"GetSystemTimes failed", "GlobalMemoryStatusEx failed", "GetDiskFreeSpaceExW failed"}) {
    counters.readings.push_back(fail(message));
    // The temperature is requested, so its absence can only come from the failed reading.
    SystemMetrics got = counters.collect(sample, true);
    EXPECT_EQ(got, SystemMetrics{}) << message;
  }
  EXPECT_EQ(counters.temperatureCalls, 0) << "no temperature query after a failed reading";
  EXPECT_EQ(sample.idle, 70u);
  EXPECT_EQ(sample.total, 100u);
}

TEST(CollectSystemMetrics, ConcurrentSnapshotsEachMeasureAgainstAConsistentPreviousReading) {
  // Every reading advances idle by 1 and total by 4, so whichever snapshot
  // takes the lock later sees exactly one step: 75% busy, never a torn pair.
  CpuSample sample;
  // Starts at 1 because a stored total of 0 means no previous reading. Each call draws its own n,
  // so no two readings share a total, which would give 0% instead of 75%.
  std::atomic<uint64_t> step{1};
  auto read = [&]() -> Result<RawSystemMetrics> {
    uint64_t n = step.fetch_add(1);
    return reading(n, 4 * n);
  };
  auto noTemperature = []() -> std::optional<double> { return std::nullopt; };
  collectSystemMetricsFrom(sample, read, noTemperature, false);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // A gap of k steps is k idle of 4k total, so 75% holds for any k. A torn record would
        // break it: with idle from step 7 and total from step 6, step 8 would see 1 idle of 8, or
        // 87.5%.
        double usage = collectSystemMetricsFrom(sample, read, noTemperature, false).cpuUsagePercent;
        // A reading taken before another thread stored a later one goes
        // back: its counters since boot give 75% as well.
        if (usage != 75) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A clock the test moves by hand.
struct ManualClock {
  Clock::time_point now = Clock::time_point() + 1000h;
  // The function points at this object, so later changes to now show through it, and the clock
  // must outlive it.
  std::function<Clock::time_point()> function() {
    return [this] { return now; };
  }
};

TEST(CachedTemperature, AcceptsPlausibleReadingsAndRoundsThemAfterTheRangeTest) {
  struct Case {
    Result<double> read;
    std::optional<double> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Both limits are themselves accepted. -50.04 mirrors 200.04 at the lower end: rounding first
  // would make it -50.0 and let it in.
  const Case cases[] = {
      {47.25, 47.3},
      {200, 200},
      {200.04, std::nullopt},  // would round to 200.0 but is out of range as read
      {-50, -50},
      {-50.04, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
      {fail("no supported Windows temperature sensor found"), std::nullopt},
      {fail(Error("killed", ErrorKind::timedOut)), std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh record for each case; a shared one would answer the later cases from the first
    // attempt.
    TemperatureSample sample;
    ManualClock clock;
    auto got = cachedTemperatureFrom(sample, clock.function(), [&] { return c.read; });
    EXPECT_EQ(got, c.want) << (c.read ? std::to_string(*c.read) : c.read.error().message());
    // Rejected readings are stamped as well, which is what makes a failure count as an attempt.
    EXPECT_EQ(sample.collectedAt, clock.now);
  }
}

TEST(CachedTemperature, ReusesEachAttemptForSixtySecondsFromItsEnd) {
  TemperatureSample sample;
  ManualClock clock;
  int queries = 0;
  std::vector<Result<double>> answers = {fail("no sensor"), 55.0, 60.0};
  auto read = [&]() -> Result<double> {
    Result<double> answer = answers.at(queries++);
    // The move separates the start of an attempt from its end. At firstEnd + 59s the attempt began
    // 63 seconds ago, so a lifetime counted from the start would already have run out and queries
    // would be 2.
    clock.now += 4s;  // the query itself takes time
    return answer;
  };

  EXPECT_FALSE(cachedTemperatureFrom(sample, clock.function(), read).has_value());
  EXPECT_EQ(queries, 1);
  const auto firstEnd = clock.now;

  clock.now = firstEnd + 59s;
  EXPECT_FALSE(cachedTemperatureFrom(sample, clock.function(), read).has_value()) << "a failure is cached too";
  EXPECT_EQ(queries, 1);

  // Exactly 60 seconds is no longer less than the lifetime, so this call reads again.
  clock.now = firstEnd + 60s;
  EXPECT_EQ(cachedTemperatureFrom(sample, clock.function(), read), 55.0);
  EXPECT_EQ(queries, 2);
  const auto secondEnd = clock.now;

  clock.now = secondEnd + 59s + 999ms;
  EXPECT_EQ(cachedTemperatureFrom(sample, clock.function(), read), 55.0);
  EXPECT_EQ(queries, 2);

  clock.now = secondEnd + 60s;
  EXPECT_EQ(cachedTemperatureFrom(sample, clock.function(), read), 60.0);
  EXPECT_EQ(queries, 3);
}

TEST(CachedTemperature, ACallerArrivingDuringAQueryWaitsAndReceivesItsResult) {
  TemperatureSample sample;
  std::atomic<int> queries{0};
  std::atomic<bool> inQuery{false};
  auto now = [] { return Clock::now(); };
  auto slowRead = [&]() -> Result<double> {
    ++queries;
    // Set inside the read, which runs under the record's mutex, so once the main thread sees it
    // the first caller holds the lock.
    inQuery = true;
    std::this_thread::sleep_for(300ms);
    return 42.0;
  };
  // Each is written by one thread and looked at only after both joins.
  std::optional<double> first, second;
  std::thread a([&] { first = cachedTemperatureFrom(sample, now, slowRead); });
  while (!inQuery) std::this_thread::sleep_for(1ms);
  std::thread b([&] { second = cachedTemperatureFrom(sample, now, slowRead); });
  a.join();
  b.join();
  EXPECT_EQ(queries.load(), 1);
  EXPECT_EQ(first, 42.0);
  EXPECT_EQ(second, 42.0);
}

TEST(CollectSystemMetricsConfigured, ReadsThisMachine) {
  SystemMetrics got = collectSystemMetricsConfigured(false);
  EXPECT_GT(got.memoryTotalBytes, 0u);
  EXPECT_LE(got.memoryUsedBytes, got.memoryTotalBytes);
  EXPECT_GT(got.diskTotalBytes, 0u);
  EXPECT_LE(got.diskUsedBytes, got.diskTotalBytes);
  EXPECT_GT(got.systemUptimeSeconds, 0);
  EXPECT_GE(got.cpuUsagePercent, 0);
  EXPECT_LE(got.cpuUsagePercent, 100);
  // Rounding once more must change nothing, which shows the figure has at most one decimal.
  EXPECT_EQ(got.cpuUsagePercent, roundToTenth(got.cpuUsagePercent));
  EXPECT_FALSE(got.temperatureCelsius.has_value());
}

}  // namespace
}  // namespace korvel
