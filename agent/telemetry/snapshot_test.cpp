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
    sample_.CPUUsagePercent = 12.5;
    sample_.MemoryUsedBytes = 3;
    sample_.MemoryTotalBytes = 8;
    sample_.DiskUsedBytes = 20;
    sample_.DiskTotalBytes = 100;
    sample_.TemperatureCelsius = 47.3;
    sample_.SystemUptimeSeconds = 3600;
  }

  snapshotSources sources() {
    return snapshotSources{
        .hostName = [this]() -> Result<std::string> {
          events_.push_back("host");
          if (hostFails_) return fail("GetComputerNameExW: access denied");
          return std::string("game-box");
        },
        .systemSample =
            [this](bool includeTemperature) {
              events_.push_back(includeTemperature ? "sample+temperature" : "sample");
              systemMetrics s = sample_;
              if (!includeTemperature) s.TemperatureCelsius.reset();
              return s;
            },
        .logicalCpus = [] { return int64_t{16}; },
        .now =
            [this] {
              events_.push_back("clock");
              return now_;
            },
        .probeMinecraft =
            [this](const minecraftConfiguration& configuration) {
              events_.push_back("probe " + configuration.Host + ":" + std::to_string(configuration.Port));
              return probeResult_;
            },
    };
  }

  systemMetrics sample_;
  bool hostFails_ = false;
  Clock::time_point now_ = Clock::time_point() + 100h;
  MinecraftMetrics probeResult_;
  std::vector<std::string> events_;
};

TEST(Snapshot, FillsEveryFieldUnderTheZeroConfiguration) {
  FakeSources fake;
  Metrics got = collectFrom(fake.sources(), fake.now_ - 90s, agentConfiguration{});

  Metrics want;
  want.Hostname = "game-box";
  want.OperatingSystem = std::string(operatingSystemName());
  want.Architecture = std::string(architectureName());
  want.LogicalCPUs = 16;
  want.CPUUsagePercent = 12.5;
  want.MemoryUsedBytes = 3;
  want.MemoryTotalBytes = 8;
  want.DiskUsedBytes = 20;
  want.DiskTotalBytes = 100;
  want.SystemUptimeSeconds = 3600;
  want.AgentUptimeSeconds = 90;
  want.AgentVersion = KORVEL_AGENT_VERSION;
  want.Capabilities = {"agent.update"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(fake.events_, (std::vector<std::string>{"host", "sample", "clock"})) << "no temperature, no probe";
}

TEST(Snapshot, AgentUptimeCountsWholeSeconds) {
  struct Case {
    Clock::duration elapsed;
    int64_t want;
  };
  const Case cases[] = {{0s, 0}, {999ms, 0}, {59900ms, 59}, {60s, 60}, {60s + 999999999ns, 60}, {-1500ms, -1}};
  for (const Case& c : cases) {
    FakeSources fake;
    EXPECT_EQ(collectFrom(fake.sources(), fake.now_ - c.elapsed, {}).AgentUptimeSeconds, c.want)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.elapsed).count() << " ms";
  }
}

TEST(Snapshot, WhatCannotBeReadIsEmptyOrZero) {
  FakeSources fake;
  fake.hostFails_ = true;
  fake.sample_ = systemMetrics{};  // counters that could not be read
  agentConfiguration configuration;
  configuration.Temperature = true;
  Metrics got = collectFrom(fake.sources(), fake.now_ - 5s, configuration);
  EXPECT_EQ(got.Hostname, "");
  EXPECT_EQ(got.CPUUsagePercent, 0);
  EXPECT_EQ(got.MemoryTotalBytes, 0u);
  EXPECT_EQ(got.DiskTotalBytes, 0u);
  EXPECT_EQ(got.SystemUptimeSeconds, 0);
  EXPECT_FALSE(got.TemperatureCelsius.has_value());
  EXPECT_EQ(got.AgentUptimeSeconds, 5);
  EXPECT_EQ(got.LogicalCPUs, 16);
  EXPECT_EQ(got.Capabilities, (std::vector<std::string>{"agent.update"}));
}

TEST(Snapshot, TheTemperatureFlagAsksForTheTemperature) {
  FakeSources fake;
  agentConfiguration configuration;
  configuration.Temperature = true;
  Metrics got = collectFrom(fake.sources(), fake.now_, configuration);
  EXPECT_EQ(got.TemperatureCelsius, 47.3);
  EXPECT_EQ(fake.events_[1], "sample+temperature");
}

TEST(Snapshot, AnEnabledProbeAddsItsBlockAndTheOnlyCheckAfterTheUptimeWasTaken) {
  FakeSources fake;
  fake.probeResult_.Online = false;
  fake.probeResult_.Error = "dial tcp 127.0.0.1:25565: connect: connection refused";
  agentConfiguration configuration;
  configuration.Minecraft = {true, "  ", 0};
  Metrics got = collectFrom(fake.sources(), fake.now_ - 10s, configuration);

  ASSERT_TRUE(got.Minecraft.has_value());
  EXPECT_EQ(*got.Minecraft, fake.probeResult_);
  ASSERT_EQ(got.Checks.size(), 1u);
  EXPECT_EQ(got.Checks[0], (Check{"minecraft", "  :0", false, 0, fake.probeResult_.Error}));
  EXPECT_EQ(fake.events_, (std::vector<std::string>{"host", "sample", "clock", "probe   :0"}));

  configuration.Minecraft.Enabled = false;
  fake.events_.clear();
  Metrics off = collectFrom(fake.sources(), fake.now_, configuration);
  EXPECT_FALSE(off.Minecraft.has_value());
  EXPECT_TRUE(off.Checks.empty());
  EXPECT_EQ(fake.events_.size(), 3u) << "a disabled probe is not run";
}

TEST(Snapshot, OfThisMachine) {
  const auto started = Clock::now() - 2500ms;
  Metrics got = collect(started);
  // Whole seconds between `started` and some moment during the call, which
  // takes as long as the machine lets it.
  const auto atMost = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  EXPECT_EQ(got.OperatingSystem, operatingSystemName());
  EXPECT_EQ(got.Architecture, architectureName());
  EXPECT_EQ(got.Hostname, hostName().value_or(""));
  EXPECT_EQ(got.LogicalCPUs, logicalCpuCount());
  EXPECT_GT(got.MemoryTotalBytes, 0u);
  EXPECT_GT(got.DiskTotalBytes, 0u);
  EXPECT_GT(got.SystemUptimeSeconds, 0);
  EXPECT_GE(got.AgentUptimeSeconds, 2);
  EXPECT_LE(got.AgentUptimeSeconds, atMost);
  EXPECT_EQ(got.AgentVersion, KORVEL_AGENT_VERSION);
  EXPECT_FALSE(got.TemperatureCelsius.has_value());
  EXPECT_FALSE(got.Minecraft.has_value());
  EXPECT_TRUE(got.Checks.empty());

  Metrics configured = collectConfigured(started, agentConfiguration{});
  EXPECT_EQ(configured.Hostname, got.Hostname);
  EXPECT_FALSE(configured.Minecraft.has_value());
}

}  // namespace
}  // namespace korvel
