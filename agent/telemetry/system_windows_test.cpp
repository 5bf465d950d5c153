/*
 * Tests the Windows metrics reader with fake system procedures, then with the real ones of the
 * machine it runs on. The fakes are plain functions handed over in a Kernel32Procedures table, so
 * their answers and records live in two globals: `fake` for the basic calls and `groupFake` for
 * the per-group processor times. A test sets a global, calls the reader with a table, then checks
 * the figures returned and what the fakes recorded. The globals outlive a test, so they must be
 * reset before a test relies on a call count or a record. Live measurements change from run to
 * run, so they are checked by range and order.
 */
#include "telemetry/system_windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "telemetry/system.h"
#include "telemetry/system_metrics.h"

namespace korvel {
namespace {

// Stand-ins for the kernel32 procedures: each answers from `fake` and
// records what it was given.
struct FakeKernel32 {
  bool systemTimesOk = true;
  bool memoryOk = true;
  bool diskOk = true;
  ULONGLONG tickCount = 0;
  uint32_t lengthSeen = 0;
  std::wstring rootSeen;
  int calls = 0;
} fake;

// Both halves of the times carry data, so joining them wrongly shows in the result. The low halves
// of kernel and user add up to 0x100000010, which means a total that lost the carry out of 32 bits
// would be wrong too. The outputs are written even when the call is set to fail.
BOOL WINAPI fakeGetSystemTimes(WindowsFiletime* idle, WindowsFiletime* kernel, WindowsFiletime* user) {
  ++fake.calls;
  *idle = {0x00000010, 0x00000001};    // 2^32 + 16
  *kernel = {0x00000020, 0x00000002};  // idle included
  *user = {0xFFFFFFF0, 0x00000000};
  return fake.systemTimesOk;
}

// The length is recorded before anything is written, because the real call requires the caller to
// have set it. 16 GiB total less 5 GiB available makes the 11 GiB in use that the test expects.
BOOL WINAPI fakeGlobalMemoryStatusEx(MemoryStatusEx* status) {
  ++fake.calls;
  fake.lengthSeen = status->length;
  status->totalPhysical = 16ull << 30;
  status->availablePhysical = 5ull << 30;
  return fake.memoryOk;
}

// The amount free to the caller is set to 1 byte, so a reader that picked it would report almost
// the whole disk as used. The right figure is 500 less 123, or 377 billion bytes.
BOOL WINAPI fakeGetDiskFreeSpaceEx(const wchar_t* root, uint64_t* freeToCaller, uint64_t* totalBytes,
                                   uint64_t* totalFreeBytes) {
  ++fake.calls;
  // Copied into a string of its own, so the test can still read it after the reader has returned.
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

// The processor group procedures are not set here, so readings with this table take their times
// from GetSystemTimes. Tests that need another mix change a copy, as the table itself is const.
const Kernel32Procedures fakes{fakeGetSystemTimes, fakeGlobalMemoryStatusEx, fakeGetDiskFreeSpaceEx,
                               fakeGetTickCount64};

// Gives each test a fresh `fake` and puts the SystemDrive variable back afterwards, since a change
// to the environment reaches the whole process.
class Kernel32Reading : public testing::Test {
 protected:
  void SetUp() override {
    fake = FakeKernel32{};
    DWORD n = GetEnvironmentVariableW(L"SystemDrive", saved_, MAX_PATH);
    // The call returns 0 when it finds no value and at least MAX_PATH when the buffer is too
    // small, so `saved_` is only usable in between.
    hadDrive_ = n > 0 && n < MAX_PATH;
  }
  // Passing nullptr deletes the variable, which restores the state of a machine where it was
  // unset.
  void TearDown() override { SetEnvironmentVariableW(L"SystemDrive", hadDrive_ ? saved_ : nullptr); }

  wchar_t saved_[MAX_PATH] = {};
  bool hadDrive_ = false;
};

TEST_F(Kernel32Reading, FillsTheReadingFromTheFourCalls) {
  fake.tickCount = 86'400'999;
  auto got = readRawSystemMetricsWith(fakes);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->cpuIdle, (1ull << 32) + 0x10);
  // Only kernel and user time are added: kernel time already contains idle time, and adding idle
  // again would count it twice.
  EXPECT_EQ(got->cpuTotal, (2ull << 32) + 0x20 + 0xFFFFFFF0);
  EXPECT_EQ(got->memoryUsedBytes, 11ull << 30);
  EXPECT_EQ(got->memoryTotalBytes, 16ull << 30);
  EXPECT_EQ(got->diskUsedBytes, 377'000'000'000u);
  EXPECT_EQ(got->diskTotalBytes, 500'000'000'000u);
  EXPECT_EQ(got->systemUptimeSeconds, 86'400);
  // 64 is the size of the structure that GlobalMemoryStatusEx expects to find in its length field.
  EXPECT_EQ(fake.lengthSeen, 64u);
}

// Ticks are milliseconds and the division rounds down: 1999 gives 1, where rounding to the nearest
// second would give 2.
TEST_F(Kernel32Reading, UptimeDropsTheMilliseconds) {
  for (auto [ticks, seconds] : {std::pair<ULONGLONG, int64_t>{0, 0}, {999, 0}, {1999, 1}, {2000, 2}}) {
    fake.tickCount = ticks;
    EXPECT_EQ(readRawSystemMetricsWith(fakes).value().systemUptimeSeconds, seconds) << ticks;
  }
}

TEST_F(Kernel32Reading, TheRootIsTheSystemDriveWithABackslash) {
  struct Case {
    const wchar_t* drive;  // nullptr: unset
    std::wstring want;
  };
  // An unset and an empty variable both fall back to drive C. The backslash matters because "D:"
  // alone means the current directory on that drive, not its root.
  const Case cases[] = {{nullptr, L"C:\\"}, {L"", L"C:\\"}, {L"D:", L"D:\\"}};
  for (const Case& c : cases) {
    SetEnvironmentVariableW(L"SystemDrive", c.drive);
    ASSERT_TRUE(readRawSystemMetricsWith(fakes).has_value());
    EXPECT_EQ(fake.rootSeen, c.want);
  }
}

// The calls run in the order times, memory, disk, and the count shows that nothing runs after a
// failure. In the last row all three would fail, yet only the first is called and named.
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
    // The reset sits inside the loop so that each row counts its calls from zero.
    fake = FakeKernel32{};
    fake.systemTimesOk = c.systemTimes;
    fake.memoryOk = c.memory;
    fake.diskOk = c.disk;
    auto got = readRawSystemMetricsWith(fakes);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(fake.calls, c.callsMade) << c.want;
  }
}

// A null memory procedure gives the same error as a call that failed. A null tick count does not
// fail the reading: it leaves the uptime at 0.
TEST_F(Kernel32Reading, AProcedureThatCouldNotBeFoundCountsAsFailed) {
  Kernel32Procedures missing = fakes;
  missing.globalMemoryStatusEx = nullptr;
  EXPECT_EQ(readRawSystemMetricsWith(missing).error().message(), "GlobalMemoryStatusEx failed");
  missing = fakes;
  missing.getTickCount64 = nullptr;
  EXPECT_EQ(readRawSystemMetricsWith(missing).value().systemUptimeSeconds, 0);
}

// Per-group processor times as ntdll would report them: group g holds
// `groups[g]` processors, each with the figures `perProcessor` gives.
struct FakeGroups {
  WORD count = 1;
  std::vector<std::vector<ProcessorPerformance>> groups;
  LONG status = 0;          // what the call returns
  std::vector<WORD> asked;  // the groups asked for, in order
  ULONG outputLength = 0;   // the buffer size offered
  bool systemTimesCalled = false;
} groupFake;

WORD WINAPI fakeGroupCount() { return groupFake.count; }

// Answers for the one group whose number arrives in `input`. The group is noted before the status
// is looked at, so failed queries are recorded as well.
LONG WINAPI fakeQuery(int informationClass, void* input, ULONG inputLength, void* output, ULONG outputLength,
                      ULONG* returnLength) {
  EXPECT_EQ(informationClass, systemProcessorPerformanceInformation);
  EXPECT_EQ(inputLength, sizeof(USHORT));
  WORD group = *static_cast<USHORT*>(input);
  groupFake.asked.push_back(group);
  groupFake.outputLength = outputLength;
  if (groupFake.status < 0) return groupFake.status;
  // `at` throws for a group the test did not lay out, which turns a query too many into a test
  // failure instead of a stray read.
  const auto& processors = groupFake.groups.at(group);
  ULONG bytes = static_cast<ULONG>(processors.size() * sizeof(ProcessorPerformance));
  EXPECT_LE(bytes, outputLength);
  std::memcpy(output, processors.data(), bytes);
  *returnLength = bytes;
  return 0;
}

// Idle 1 and total 3 + 4 = 7 match none of the group rows, so the figures themselves tell which
// source was used.
BOOL WINAPI fakeSystemTimesForGroups(WindowsFiletime* idle, WindowsFiletime* kernel, WindowsFiletime* user) {
  groupFake.systemTimesCalled = true;
  *idle = {1, 0};
  *kernel = {3, 0};
  *user = {4, 0};
  return TRUE;
}

// Total time is kernel plus user, so cpu(90, 100, 0) adds 90 to idle and 100 to the total. Each
// 1000 is there to spoil the expected total if it were counted.
ProcessorPerformance cpu(int64_t idle, int64_t kernel, int64_t user) {
  // DPC and interrupt time are already inside kernel time: they must not
  // be added again.
  return ProcessorPerformance{idle, kernel, user, 1000, 1000, 7};
}

TEST(ProcessorGroups, SumsTheTimesOfEveryGroup) {
  struct Case {
    const char* name;
    WORD count;
    std::vector<std::vector<ProcessorPerformance>> groups;
    uint64_t idle, total;
    bool usesSystemTimes;
  };
  // 64 is the most processors a Windows group can hold.
  std::vector<ProcessorPerformance> full(64, cpu(10, 30, 5));
  // The second row sums idle to 90 + 80 + 0 + 5 = 175 and total to 4 times 100. The last row adds
  // idle 1 + 1 and total 3 + 4, in units of 2^40, far past what 32 bits hold. The first row lays
  // out no groups, so any group query there would throw.
  const Case cases[] = {
      {"one group: GetSystemTimes", 1, {}, 1, 7, true},
      {"two groups, the second busy",
       2,
       {{cpu(90, 100, 0), cpu(80, 95, 5)}, {cpu(0, 10, 90), cpu(5, 20, 80)}},
       175,
       400,
       false},
      {"three uneven groups",
       3,
       {{cpu(1, 2, 3)}, {cpu(4, 5, 6), cpu(7, 8, 9), cpu(10, 11, 12)}, {cpu(13, 14, 15)}},
       35,
       85,
       false},
      {"two full groups of 64", 2, {full, full}, 2 * 64 * 10, 2 * 64 * 35, false},
      {"beyond 32-bit sums",
       2,
       {{cpu(int64_t{1} << 40, int64_t{3} << 40, 0)}, {cpu(int64_t{1} << 40, int64_t{1} << 41, int64_t{1} << 41)}},
       uint64_t{2} << 40,
       uint64_t{7} << 40,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    groupFake = FakeGroups{};
    groupFake.count = c.count;
    groupFake.groups = c.groups;
    Kernel32Procedures procedures = fakes;
    procedures.getSystemTimes = fakeSystemTimesForGroups;
    procedures.getActiveProcessorGroupCount = fakeGroupCount;
    procedures.ntQuerySystemInformationEx = fakeQuery;
    auto got = readProcessorTimes(procedures);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->idle, c.idle);
    EXPECT_EQ(got->total, c.total);
    EXPECT_EQ(groupFake.systemTimesCalled, c.usesSystemTimes);
    if (!c.usesSystemTimes) {
      // Each group must be asked for exactly once, in ascending order from 0.
      std::vector<WORD> every(c.count);
      for (WORD g = 0; g < c.count; ++g) every[g] = g;
      EXPECT_EQ(groupFake.asked, every);
      // The buffer offered must have room for a full group, however few processors the fake
      // returns.
      EXPECT_GE(groupFake.outputLength, 64 * sizeof(ProcessorPerformance));
    }
  }
}

TEST(ProcessorGroups, AFailedGroupQueryFailsTheReading) {
  groupFake = FakeGroups{};
  groupFake.count = 2;
  groupFake.groups = {{cpu(1, 2, 3)}, {cpu(1, 2, 3)}};
  // As a signed LONG this value is negative, which is how an NTSTATUS marks an error.
  groupFake.status = static_cast<LONG>(0xC0000004);  // STATUS_INFO_LENGTH_MISMATCH
  Kernel32Procedures procedures = fakes;
  procedures.getActiveProcessorGroupCount = fakeGroupCount;
  procedures.ntQuerySystemInformationEx = fakeQuery;
  EXPECT_EQ(readRawSystemMetricsWith(procedures).error().message(),
            "NtQuerySystemInformationEx for processor group 0: status 0xC0000004");
  // With two groups and no way to query them the reading fails, where it could have fallen back on
  // GetSystemTimes.
  procedures.ntQuerySystemInformationEx = nullptr;
  EXPECT_EQ(readProcessorTimes(procedures).error().message(),
            "NtQuerySystemInformationEx is missing on a machine with 2 processor groups");
}

// The per-group query against the real ntdll: this machine's one group,
// read between two GetSystemTimes readings, lies between them. Wine's ntdll
// answers the per-group form with STATUS_NOT_IMPLEMENTED, so there only the
// injected figures above show the summing.
TEST(ProcessorGroups, TheGroupQueryAgreesWithGetSystemTimesHere) {
  const Kernel32Procedures& procedures = kernel32();
  ASSERT_NE(procedures.ntQuerySystemInformationEx, nullptr);
  ASSERT_EQ(procedures.getActiveProcessorGroupCount(), 1) << "this test assumes one processor group";
  Kernel32Procedures oneGroup = procedures;
  // Without a group count readProcessorTimes uses GetSystemTimes, which makes this copy the
  // yardstick for the group query.
  oneGroup.getActiveProcessorGroupCount = nullptr;
  auto before = readProcessorTimes(oneGroup);
  // Must run between the two other readings: the counters only grow, so its sums have to fall
  // between theirs.
  auto groups = sumProcessorGroups(procedures, 1);
  auto after = readProcessorTimes(oneGroup);
  ASSERT_TRUE(before && after);
  if (!groups && groups.error().message().ends_with("status 0xC0000002")) {
    GTEST_SKIP() << "this ntdll lacks the per-group query: " << groups.error().message();
  }
  ASSERT_TRUE(groups.has_value()) << groups.error().message();
  EXPECT_GT(groups->total, 0u);
  EXPECT_LE(before->idle, groups->idle);
  EXPECT_LE(groups->idle, after->idle);
  EXPECT_LE(before->total, groups->total);
  EXPECT_LE(groups->total, after->total);
}

TEST(Kernel32, ResolvesEveryProcedureOnceAndKeepsThem) {
  const Kernel32Procedures& first = kernel32();
  EXPECT_NE(first.getSystemTimes, nullptr);
  EXPECT_NE(first.globalMemoryStatusEx, nullptr);
  EXPECT_NE(first.getDiskFreeSpaceEx, nullptr);
  EXPECT_NE(first.getTickCount64, nullptr);
  // Equal addresses show that the second call hands out the same table.
  EXPECT_EQ(&kernel32(), &first);
}

// The bounds are loose on purpose, for example more than 64 MiB of memory, so that they hold on
// differing machines.
TEST(ReadRawSystemMetrics, ThisMachineGivesPlausibleFigures) {
  auto got = readRawSystemMetrics();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_GT(got->cpuTotal, 0u);
  EXPECT_LE(got->cpuIdle, got->cpuTotal);
  EXPECT_GT(got->memoryTotalBytes, 64ull << 20);
  EXPECT_GT(got->memoryUsedBytes, 0u);
  EXPECT_LT(got->memoryUsedBytes, got->memoryTotalBytes);
  EXPECT_GT(got->diskTotalBytes, 0u);
  EXPECT_GT(got->diskUsedBytes, 0u);
  EXPECT_LE(got->diskUsedBytes, got->diskTotalBytes);
  EXPECT_GT(got->systemUptimeSeconds, 0);

  SystemMetrics sample = collectSystemMetricsConfigured(false);
  EXPECT_GT(sample.memoryTotalBytes, 0u);
  EXPECT_GE(sample.cpuUsagePercent, 0);
  EXPECT_LE(sample.cpuUsagePercent, 100);
}

TEST(SystemIdentity, ReportsWindowsOnAmd64WithItsHostName) {
  auto host = hostName();
  ASSERT_TRUE(host.has_value()) << host.error().message();
  EXPECT_FALSE(host->empty());
  // A NUL inside the name would mean that the buffer's length was kept instead of the text's.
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
