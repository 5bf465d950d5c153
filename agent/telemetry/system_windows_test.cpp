#include "telemetry/system_windows.h"

#include <gtest/gtest.h>

#include <string>

#include "telemetry/system.h"
#include "telemetry/system_metrics.h"

namespace korvel {
namespace {

// Stand-ins for the kernel32 procedures: each answers from `fake` and
// records what it was given.
struct fakeKernel32 {
  bool systemTimesOk = true;
  bool memoryOk = true;
  bool diskOk = true;
  ULONGLONG tickCount = 0;
  uint32_t lengthSeen = 0;
  std::wstring rootSeen;
  int calls = 0;
} fake;

BOOL WINAPI fakeGetSystemTimes(windowsFiletime* idle, windowsFiletime* kernel, windowsFiletime* user) {
  ++fake.calls;
  *idle = {0x00000010, 0x00000001};    // 2^32 + 16
  *kernel = {0x00000020, 0x00000002};  // idle included
  *user = {0xFFFFFFF0, 0x00000000};
  return fake.systemTimesOk;
}

BOOL WINAPI fakeGlobalMemoryStatusEx(memoryStatusEx* status) {
  ++fake.calls;
  fake.lengthSeen = status->Length;
  status->TotalPhysical = 16ull << 30;
  status->AvailablePhysical = 5ull << 30;
  return fake.memoryOk;
}

BOOL WINAPI fakeGetDiskFreeSpaceEx(const wchar_t* root, uint64_t* freeToCaller, uint64_t* totalBytes,
                                   uint64_t* totalFreeBytes) {
  ++fake.calls;
  fake.rootSeen = root;
  *freeToCaller = 1;  // quotas: not what the agent reports
  *totalBytes = 500'000'000'000;
  *totalFreeBytes = 123'000'000'000;
  return fake.diskOk;
}

ULONGLONG WINAPI fakeGetTickCount64() {
  ++fake.calls;
  return fake.tickCount;
}

const kernel32Procedures fakes{fakeGetSystemTimes, fakeGlobalMemoryStatusEx, fakeGetDiskFreeSpaceEx,
                               fakeGetTickCount64};

class Kernel32Reading : public testing::Test {
 protected:
  void SetUp() override {
    fake = fakeKernel32{};
    DWORD n = GetEnvironmentVariableW(L"SystemDrive", saved_, MAX_PATH);
    hadDrive_ = n > 0 && n < MAX_PATH;
  }
  void TearDown() override { SetEnvironmentVariableW(L"SystemDrive", hadDrive_ ? saved_ : nullptr); }

  wchar_t saved_[MAX_PATH] = {};
  bool hadDrive_ = false;
};

TEST_F(Kernel32Reading, FillsTheReadingFromTheFourCalls) {
  fake.tickCount = 86'400'999;
  auto got = readRawSystemMetricsWith(fakes);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->CPUIdle, (1ull << 32) + 0x10);
  EXPECT_EQ(got->CPUTotal, (2ull << 32) + 0x20 + 0xFFFFFFF0);
  EXPECT_EQ(got->MemoryUsedBytes, 11ull << 30);
  EXPECT_EQ(got->MemoryTotalBytes, 16ull << 30);
  EXPECT_EQ(got->DiskUsedBytes, 377'000'000'000u);
  EXPECT_EQ(got->DiskTotalBytes, 500'000'000'000u);
  EXPECT_EQ(got->SystemUptimeSeconds, 86'400);
  EXPECT_EQ(fake.lengthSeen, 64u);
}

TEST_F(Kernel32Reading, UptimeDropsTheMilliseconds) {
  for (auto [ticks, seconds] : {std::pair<ULONGLONG, int64_t>{0, 0}, {999, 0}, {1999, 1}, {2000, 2}}) {
    fake.tickCount = ticks;
    EXPECT_EQ(readRawSystemMetricsWith(fakes).value().SystemUptimeSeconds, seconds) << ticks;
  }
}

TEST_F(Kernel32Reading, TheRootIsTheSystemDriveWithABackslash) {
  struct Case {
    const wchar_t* drive;  // nullptr: unset
    std::wstring want;
  };
  const Case cases[] = {{nullptr, L"C:\\"}, {L"", L"C:\\"}, {L"D:", L"D:\\"}};
  for (const Case& c : cases) {
    SetEnvironmentVariableW(L"SystemDrive", c.drive);
    ASSERT_TRUE(readRawSystemMetricsWith(fakes).has_value());
    EXPECT_EQ(fake.rootSeen, c.want);
  }
}

TEST_F(Kernel32Reading, StopsAtTheFirstFailedCall) {
  struct Case {
    bool systemTimes, memory, disk;
    const char* want;
    int callsMade;
  };
  const Case cases[] = {
      {false, true, true, "GetSystemTimes failed", 1},
      {true, false, true, "GlobalMemoryStatusEx failed", 2},
      {true, true, false, "GetDiskFreeSpaceExW failed", 3},
      {false, false, false, "GetSystemTimes failed", 1},
  };
  for (const Case& c : cases) {
    fake = fakeKernel32{};
    fake.systemTimesOk = c.systemTimes;
    fake.memoryOk = c.memory;
    fake.diskOk = c.disk;
    auto got = readRawSystemMetricsWith(fakes);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(fake.calls, c.callsMade) << c.want;
  }
}

TEST_F(Kernel32Reading, AProcedureThatCouldNotBeFoundCountsAsFailed) {
  kernel32Procedures missing = fakes;
  missing.globalMemoryStatusEx = nullptr;
  EXPECT_EQ(readRawSystemMetricsWith(missing).error().message(), "GlobalMemoryStatusEx failed");
  missing = fakes;
  missing.getTickCount64 = nullptr;
  EXPECT_EQ(readRawSystemMetricsWith(missing).value().SystemUptimeSeconds, 0);
}

TEST(Kernel32, ResolvesEveryProcedureOnceAndKeepsThem) {
  const kernel32Procedures& first = kernel32();
  EXPECT_NE(first.getSystemTimes, nullptr);
  EXPECT_NE(first.globalMemoryStatusEx, nullptr);
  EXPECT_NE(first.getDiskFreeSpaceEx, nullptr);
  EXPECT_NE(first.getTickCount64, nullptr);
  EXPECT_EQ(&kernel32(), &first);
}

TEST(ReadRawSystemMetrics, ThisMachineGivesPlausibleFigures) {
  auto got = readRawSystemMetrics();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_GT(got->CPUTotal, 0u);
  EXPECT_LE(got->CPUIdle, got->CPUTotal);
  EXPECT_GT(got->MemoryTotalBytes, 64ull << 20);
  EXPECT_GT(got->MemoryUsedBytes, 0u);
  EXPECT_LT(got->MemoryUsedBytes, got->MemoryTotalBytes);
  EXPECT_GT(got->DiskTotalBytes, 0u);
  EXPECT_GT(got->DiskUsedBytes, 0u);
  EXPECT_LE(got->DiskUsedBytes, got->DiskTotalBytes);
  EXPECT_GT(got->SystemUptimeSeconds, 0);

  systemMetrics sample = collectSystemMetricsConfigured(false);
  EXPECT_GT(sample.MemoryTotalBytes, 0u);
  EXPECT_GE(sample.CPUUsagePercent, 0);
  EXPECT_LE(sample.CPUUsagePercent, 100);
}

TEST(SystemIdentity, ReportsWindowsOnAmd64WithItsHostName) {
  auto host = hostName();
  ASSERT_TRUE(host.has_value()) << host.error().message();
  EXPECT_FALSE(host->empty());
  EXPECT_EQ(host->find('\0'), std::string::npos);
  EXPECT_EQ(operatingSystemName(), "windows");
  EXPECT_EQ(architectureName(), "amd64");
  EXPECT_GE(logicalCpuCount(), 1);
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  EXPECT_LE(logicalCpuCount(), static_cast<int64_t>(info.dwNumberOfProcessors));
}

}  // namespace
}  // namespace korvel
