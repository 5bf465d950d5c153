/*
 * Runs collectFrom on fixed sources to check the values it fills in and the order in which it asks
 * for them, then runs the real sources once on this machine. FakeSources holds the answers a test
 * may change beforehand and the event log it reads afterwards. Start times are set back from the
 * fake clock, which makes each expected uptime exact.
 */
#include "telemetry/snapshot.h"

#include <gtest/gtest.h>

#include "telemetry/metrics.h"
#include "telemetry/system.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Sources that answer with fixed values and record how they were asked.
class FakeSources {
 public:
  FakeSources() {
    sample.cpuUsagePercent = 12.5;
    sample.memoryUsedBytes = 3;
    sample.memoryTotalBytes = 8;
    sample.diskUsedBytes = 20;
    sample.diskTotalBytes = 100;
    sample.temperatureCelsius = 47.3;
    sample.systemUptimeSeconds = 3600;
  }

  // The closures capture this, so the fake must outlive the returned sources. They read its fields
  // when called, so a value changed after this call still takes effect.
  SnapshotSources sources() {
    return SnapshotSources{
        .hostName = [this]() -> Result<std::string> {
          events.push_back("host");
          if (hostFails) return fail("GetComputerNameExW: access denied");
          return std::string("game-box");
        },
        .systemSample =
            [this](bool includeTemperature) {
              events.push_back(includeTemperature ? "sample+temperature" : "sample");
              SystemMetrics s = sample;
              // The stored sample always has a temperature, so it is removed when not asked for;
              // the zero-configuration test would otherwise see 47.3 where it expects none.
              if (!includeTemperature) s.temperatureCelsius.reset();
              return s;
            },
        .logicalCpus = [] { return int64_t{16}; },
        .now =
            [this] {
              events.push_back("clock");
              return now;
            },
        .probeMinecraft =
            [this](const MinecraftConfiguration& configuration) {
              events.push_back("probe " + configuration.host + ":" + std::to_string(configuration.port));
              return probeResult;
            },
    };
  }

  SystemMetrics sample;
  bool hostFails = false;
  // A fixed instant, so uptimes do not depend on how fast the test runs.
  Clock::time_point now = Clock::time_point() + 100h;
  MinecraftMetrics probeResult;
  std::vector<std::string> events;
};

TEST(Snapshot, FillsEveryFieldUnderTheZeroConfiguration) {
  FakeSources fake;
  Metrics got = collectFrom(fake.sources(), fake.now - 90s, AgentConfiguration{});

  Metrics want;
  want.hostname = "game-box";
  want.operatingSystem = std::string(operatingSystemName());
  want.architecture = std::string(architectureName());
  want.logicalCpus = 16;
  want.cpuUsagePercent = 12.5;
  want.memoryUsedBytes = 3;
  want.memoryTotalBytes = 8;
  want.diskUsedBytes = 20;
  want.diskTotalBytes = 100;
  want.systemUptimeSeconds = 3600;
  want.agentUptimeSeconds = 90;
  want.agentVersion = KORVEL_AGENT_VERSION;
  want.capabilities = {"agent.update"};
  // Compares whole structs: the temperature, game-server block and checks were left at their
  // defaults in want, so filling one of them by mistake fails here.
  EXPECT_EQ(got, want);
  // The processor count is asked for too but records no event, hence three entries.
  EXPECT_EQ(fake.events, (std::vector<std::string>{"host", "sample", "clock"})) << "no temperature, no probe";
}

TEST(Snapshot, AgentUptimeCountsWholeSeconds) {
  struct Case {
    Clock::duration elapsed;
    int64_t want;
  };
  // The cast truncates toward zero: 59900 ms gives 59, and a start 1500 ms after the clock reading
  // gives -1, not -2.
  const Case cases[] = {{0s, 0}, {999ms, 0}, {59900ms, 59}, {60s, 60}, {60s + 999999999ns, 60}, {-1500ms, -1}};
  for (const Case& c : cases) {
    FakeSources fake;
    EXPECT_EQ(collectFrom(fake.sources(), fake.now - c.elapsed, {}).agentUptimeSeconds, c.want)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.elapsed).count() << " ms";
  }
}

TEST(Snapshot, WhatCannotBeReadIsEmptyOrZero) {
  FakeSources fake;
  fake.hostFails = true;
  fake.sample = SystemMetrics{};  // counters that could not be read
  AgentConfiguration configuration;
  // Temperature is asked for on purpose: a sample without one must stay absent, not turn into
  // zero.
  configuration.temperature = true;
  Metrics got = collectFrom(fake.sources(), fake.now - 5s, configuration);
  EXPECT_EQ(got.hostname, "");
  EXPECT_EQ(got.cpuUsagePercent, 0);
  EXPECT_EQ(got.memoryTotalBytes, 0u);
  EXPECT_EQ(got.diskTotalBytes, 0u);
  EXPECT_EQ(got.systemUptimeSeconds, 0);
  EXPECT_FALSE(got.temperatureCelsius.has_value());
  EXPECT_EQ(got.agentUptimeSeconds, 5);
  // The count has its own source, so a zeroed sample does not affect it.
  EXPECT_EQ(got.logicalCpus, 16);
  EXPECT_EQ(got.capabilities, (std::vector<std::string>{"agent.update"}));
}

TEST(Snapshot, TheTemperatureFlagAsksForTheTemperature) {
  FakeSources fake;
  AgentConfiguration configuration;
  configuration.temperature = true;
  Metrics got = collectFrom(fake.sources(), fake.now, configuration);
  EXPECT_EQ(got.temperatureCelsius, 47.3);
  // Index 1, because the host name is asked for first.
  EXPECT_EQ(fake.events[1], "sample+temperature");
}

TEST(Snapshot, AnEnabledProbeAddsItsBlockAndTheOnlyCheckAfterTheUptimeWasTaken) {
  FakeSources fake;
  fake.probeResult.online = false;
  fake.probeResult.error = "dial tcp 127.0.0.1:25565: connect: connection refused";
  AgentConfiguration configuration;
  // Enabled, with a host of two spaces and port 0: odd values that show the configuration reaches
  // the probe and the check target as it stands, without trimming or a default port.
  configuration.minecraft = {true, "  ", 0};
  Metrics got = collectFrom(fake.sources(), fake.now - 10s, configuration);

  ASSERT_TRUE(got.minecraft.has_value());
  EXPECT_EQ(*got.minecraft, fake.probeResult);
  ASSERT_EQ(got.checks.size(), 1u);
  EXPECT_EQ(got.checks[0], (Check{"minecraft", "  :0", false, 0, fake.probeResult.error}));
  // "clock" before "probe" proves the uptime was fixed before the probe could spend any time.
  EXPECT_EQ(fake.events, (std::vector<std::string>{"host", "sample", "clock", "probe   :0"}));

  configuration.minecraft.enabled = false;
  // The log still holds the first run's four events; without clearing it the count below would be
  // seven.
  fake.events.clear();
  Metrics off = collectFrom(fake.sources(), fake.now, configuration);
  EXPECT_FALSE(off.minecraft.has_value());
  EXPECT_TRUE(off.checks.empty());
  EXPECT_EQ(fake.events.size(), 3u) << "a disabled probe is not run";
}

TEST(Snapshot, OfThisMachine) {
  // Starting 2.5 seconds back guarantees at least 2 whole seconds, which gives the lower bound
  // below.
  const auto started = Clock::now() - 2500ms;
  Metrics got = collect(started);
  // Whole seconds between `started` and some moment during the call, which
  // takes as long as the machine lets it.
  const auto atMost = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  EXPECT_EQ(got.operatingSystem, operatingSystemName());
  EXPECT_EQ(got.architecture, architectureName());
  // If the host name cannot be read, both sides are empty and still agree.
  EXPECT_EQ(got.hostname, hostName().value_or(""));
  EXPECT_EQ(got.logicalCpus, logicalCpuCount());
  EXPECT_GT(got.memoryTotalBytes, 0u);
  EXPECT_GT(got.diskTotalBytes, 0u);
  EXPECT_GT(got.systemUptimeSeconds, 0);
  EXPECT_GE(got.agentUptimeSeconds, 2);
  EXPECT_LE(got.agentUptimeSeconds, atMost);
  EXPECT_EQ(got.agentVersion, KORVEL_AGENT_VERSION);
  EXPECT_FALSE(got.temperatureCelsius.has_value());
  EXPECT_FALSE(got.minecraft.has_value());
  EXPECT_TRUE(got.checks.empty());

  Metrics configured = collectConfigured(started, AgentConfiguration{});
  EXPECT_EQ(configured.hostname, got.hostname);
  EXPECT_FALSE(configured.minecraft.has_value());
}

}  // namespace
}  // namespace korvel
