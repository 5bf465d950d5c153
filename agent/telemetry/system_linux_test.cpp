/*
 * Checks the Linux counters at three levels: the two parsers on literal text, the full reading on
 * small files in a temporary folder, and the real machine against free, df, nproc and the kernel's
 * own files. Figures that move while the tests run are compared within a tolerance or between
 * readings taken on both sides. The helpers run a command and split its output into fields, and
 * give empty results when the command is unavailable.
 */
#include "telemetry/system_linux.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "base/text.h"
#include "telemetry/child_process.h"
#include "telemetry/system.h"
#include "telemetry/system_metrics.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ParseProcStat, IdleIsIdlePlusIowaitAndTotalIsEveryTime) {
  struct Case {
    const char* text;
    uint64_t idle, total;  // both 0: an error
  };
  // The first row adds up to 126285 without the cpu0 line, of which 94682 is idle. Fewer than four
  // times, a sign or a letter is an error, and so is an aggregate line that is not first. The last
  // row's sum does not fit in 64 bits and must fail, not wrap to 0.
  const Case cases[] = {
      {"cpu  20166 0 11163 93910 772 0 274 0 0 0\ncpu0 1 1 1 1 1 1 1 1 1 1\n", 93910 + 772, 126285},
      {"cpu 10 20 30 40\n", 40, 100},  // kernels before iowait was counted
      {"cpu 1 2 3 4 5 6 7 8 9 10 11", 9, 66},
      {"cpu0 1 2 3 4\n", 0, 0},
      {"intr 5\ncpu 1 2 3 4\n", 0, 0},
      {"", 0, 0},
      {"cpu\n", 0, 0},
      {"cpu 1 2 3\n", 0, 0},
      {"cpu 1 2 x 4\n", 0, 0},
      {"cpu 1 2 -3 4\n", 0, 0},
      {"cpu 18446744073709551615 1 0 0\n", 0, 0},
  };
  for (const Case& c : cases) {
    auto got = parseProcStat(c.text);
    if (c.total == 0) {
      ASSERT_FALSE(got.has_value()) << c.text;
      // Only the prefix is compared, so the rest of the message may change freely.
      EXPECT_TRUE(got.error().message().starts_with("parse /proc/stat: ")) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->idle, c.idle) << c.text;
    EXPECT_EQ(got->total, c.total) << c.text;
  }
}

TEST(ParseMemInfo, UsedIsTotalLessAvailable) {
  struct Case {
    const char* text;
    uint64_t used, total;
    const char* error;
  };
  // Figures are in kB and come out times 1024: 1000 less 250 is 750 kB, or 768000 bytes. The order
  // of the lines does not matter, MemFree does not stand in for a missing MemAvailable, and a
  // total that overflows when turned into bytes is invalid. When both are missing, MemTotal is the
  // one named.
  const Case cases[] = {
      {"MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\n", 750 * 1024, 1000 * 1024, nullptr},
      {"MemAvailable: 1 kB\nMemTotal: 3 kB\n", 2048, 3072, nullptr},
      {"MemTotal: 1000 kB\nMemFree: 100 kB\n", 0, 0, "parse /proc/meminfo: MemAvailable missing"},
      {"MemAvailable: 1 kB\n", 0, 0, "parse /proc/meminfo: MemTotal missing"},
      {"MemTotal: lots kB\nMemAvailable: 1 kB\n", 0, 0, "parse /proc/meminfo: invalid MemTotal"},
      {"MemTotal: 5 MB\nMemAvailable: 1 kB\n", 0, 0, "parse /proc/meminfo: invalid MemTotal"},
      {"MemTotal: 18446744073709551615 kB\nMemAvailable: 1 kB\n", 0, 0, "parse /proc/meminfo: invalid MemTotal"},
      {"", 0, 0, "parse /proc/meminfo: MemTotal missing"},
  };
  for (const Case& c : cases) {
    auto got = parseMemInfo(c.text);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->used, c.used);
    EXPECT_EQ(got->total, c.total);
  }
}

// Gives each test a folder of its own with a valid stat and meminfo file, and uses that folder as
// the disk root.
class CounterFiles : public testing::Test {
 protected:
  void SetUp() override {
    sources_.procStat = (dir_ / "stat").string();
    sources_.memInfo = (dir_ / "meminfo").string();
    sources_.diskRoot = dir_.string();
    // The temporary stream closes at the end of the statement, so the text is on file before a
    // test reads it. Opening truncates, which lets SetUp run again to restore a spoiled file.
    std::ofstream(sources_.procStat) << "cpu 10 20 30 40 0\n";
    std::ofstream(sources_.memInfo) << "MemTotal: 4 kB\nMemAvailable: 1 kB\n";
  }

  // Declared before dir_, which is initialised from it; members are built in declaration order.
  ScopedTempDir temp_{"counters"};
  const fs::path dir_ = temp_.path();
  LinuxCounterSources sources_;
};

TEST_F(CounterFiles, ReadsEachSource) {
  auto got = readRawSystemMetricsFrom(sources_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->cpuIdle, 40u);
  EXPECT_EQ(got->cpuTotal, 100u);
  // MemTotal 4 kB less MemAvailable 1 kB is 3 kB, or 3072 bytes.
  EXPECT_EQ(got->memoryUsedBytes, 3072u);
  EXPECT_EQ(got->memoryTotalBytes, 4096u);
  EXPECT_GT(got->diskTotalBytes, 0u);
  EXPECT_LE(got->diskUsedBytes, got->diskTotalBytes);
  // The sources have no path for the uptime, so the fixture cannot fix its value.
  EXPECT_GT(got->systemUptimeSeconds, 0);
}

TEST_F(CounterFiles, AnUnreadableSourceFailsTheWholeReading) {
  struct Case {
    // Either points a path elsewhere or overwrites the file behind it.
    std::function<void(LinuxCounterSources&)> spoil;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {[&](auto& s) { s.procStat = (dir_ / "missing").string(); },
       "open " + (dir_ / "missing").string() + ": no such file or directory"},
      {[&](auto& s) { s.procStat = dir_.string(); }, "read " + dir_.string() + ": is a directory"},
      {[&](auto& s) { std::ofstream(s.procStat) << "garbage\n"; }, "parse /proc/stat: no cpu line"},
      {[&](auto& s) { s.memInfo = (dir_ / "missing").string(); }, "open " + (dir_ / "missing").string()},
      {[&](auto& s) { std::ofstream(s.memInfo) << "MemTotal: 4 kB\n"; }, "parse /proc/meminfo: MemAvailable missing"},
      {[&](auto& s) { s.diskRoot = (dir_ / "nowhere").string(); },
       "statvfs " + (dir_ / "nowhere").string() + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    // Rewrites both files before each case; the garbage one case writes to stat would otherwise
    // still be there for the cases after it.
    SetUp();
    LinuxCounterSources spoiled = sources_;
    c.spoil(spoiled);
    auto got = readRawSystemMetricsFrom(spoiled);
    ASSERT_FALSE(got.has_value()) << c.wantPrefix;
    EXPECT_TRUE(got.error().message().starts_with(c.wantPrefix)) << got.error().message();
  }
}

// Runs a command of this machine and returns its output.
std::string run(const std::string& name, const std::vector<std::string>& arguments) {
  auto path = lookPath(name);
  // A missing command and a failed run both give an empty string, so callers need only one test
  // for "not available".
  if (!path) return {};
  return runCaptured(*path, arguments, 10s).value_or("");
}

std::vector<std::string> fieldsOfLine(const std::string& line) {
  std::istringstream words(line);
  std::vector<std::string> fields;
  for (std::string word; words >> word;) fields.push_back(word);
  return fields;
}

// The fields of the first line of `text` that starts with `label`, or of the
// last line when `label` is empty.
std::vector<std::string> fieldsOf(const std::string& text, const std::string& label) {
  std::istringstream lines(text);
  std::vector<std::string> last;
  for (std::string line; std::getline(lines, line);) {
    if (label.empty()) {
      // Blank lines are skipped so that one at the end does not replace the last real line.
      if (!line.empty()) last = fieldsOfLine(line);
    } else if (line.starts_with(label)) {
      return fieldsOfLine(line);
    }
  }
  // Still empty when a label was given and no line matched.
  return last;
}

TEST(ReadRawSystemMetrics, AgreesWithFreeAndDf) {
  auto before = readRawSystemMetrics();
  std::vector<std::string> memory = fieldsOf(run("free", {"-b"}), "Mem:");
  // df prints a heading first, so the last line holds the figures: size, then used.
  std::vector<std::string> disk = fieldsOf(run("df", {"-B1", "--output=size,used", "/"}), "");
  auto after = readRawSystemMetrics();
  ASSERT_TRUE(before.has_value()) << before.error().message();
  ASSERT_TRUE(after.has_value()) << after.error().message();
  // Comes after the assertions, so a failed reading counts as a failure and not as a skip. Seven
  // fields are the "Mem:" label and six figures.
  if (memory.size() < 7 || disk.size() < 2) GTEST_SKIP() << "free or df is not available";

  // free: total used free shared buff/cache available; used is total less
  // available, as here. Memory moves while the machine works, so the figure
  // must lie between the two readings taken around it, give or take 64 MiB.
  const uint64_t drift = 64ull << 20;
  EXPECT_EQ(after->memoryTotalBytes, std::stoull(memory[1]));
  uint64_t freeUsed = std::stoull(memory[2]);
  // The drift is added to the smaller side, not subtracted from the other: these are unsigned, and
  // a figure below 64 MiB would wrap around.
  EXPECT_GE(freeUsed + drift, std::min(before->memoryUsedBytes, after->memoryUsedBytes));
  EXPECT_LE(freeUsed, std::max(before->memoryUsedBytes, after->memoryUsedBytes) + drift);

  EXPECT_EQ(after->diskTotalBytes, std::stoull(disk[0]));
  uint64_t dfUsed = std::stoull(disk[1]);
  // The disk gets a wider margin, 256 MiB, since other processes may write or delete files between
  // the readings.
  const uint64_t diskDrift = 256ull << 20;
  EXPECT_GE(dfUsed + diskDrift, std::min(before->diskUsedBytes, after->diskUsedBytes));
  EXPECT_LE(dfUsed, std::max(before->diskUsedBytes, after->diskUsedBytes) + diskDrift);
}

TEST(ReadRawSystemMetrics, UptimeAgreesWithProcUptime) {
  auto uptime = readFile("/proc/uptime");
  auto raw = readRawSystemMetrics();
  ASSERT_TRUE(uptime.has_value());
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  double seconds = std::stod(*uptime);
  // The reading drops the fraction of a second, and a little time passes between the two reads;
  // 1.5 covers both.
  EXPECT_NEAR(static_cast<double>(raw->systemUptimeSeconds), seconds, 1.5);
}

TEST(CollectSystemMetricsConfigured, ABusyCoreShowsBetweenTwoSnapshots) {
  // Whatever else the machine does, the busy share it reports over an
  // interval cannot be below this process's own share of it.
  auto processCpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  // The spin lasts until this process has used 300 ms of processor time,
  // however long a loaded machine takes to grant it, so its share is never
  // negligible.
  collectSystemMetricsConfigured(false);
  auto wallStart = Clock::now();
  auto cpuStart = processCpu();
  volatile uint64_t spin = 0;
  while (processCpu() - cpuStart < 300ms) spin = spin + 1;
  auto cpuUsed = processCpu() - cpuStart;
  auto wall = Clock::now() - wallStart;
  SystemMetrics busy = collectSystemMetricsConfigured(false);

  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  // Processor time over the time all processors had: 0.3 s used in 0.3 s on 4 processors is 25
  // percent.
  double ownShare = std::chrono::duration<double>(cpuUsed).count() /
                    (std::chrono::duration<double>(wall).count() * static_cast<double>(processors)) * 100;
  // The kernel counts in 10 ms ticks: allow a few of them.
  double tickSlack = 3 * 0.01 / (std::chrono::duration<double>(wall).count() * processors) * 100;
  // Keeps the lower bound below above zero; otherwise a reported usage of 0 would pass.
  ASSERT_GT(ownShare, tickSlack + 0.1) << "the interval took " << std::chrono::duration<double>(wall).count() << " s";
  EXPECT_GE(busy.cpuUsagePercent, ownShare - tickSlack - 0.1);
  EXPECT_LE(busy.cpuUsagePercent, 100);
}

TEST(SystemIdentity, MatchesTheKernel) {
  auto host = hostName();
  ASSERT_TRUE(host.has_value()) << host.error().message();
  auto kernelHost = readFile("/proc/sys/kernel/hostname");
  ASSERT_TRUE(kernelHost.has_value());
  // The kernel's file ends in a newline, which has to go before comparing.
  EXPECT_EQ(*host, trimSpace(*kernelHost));

  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  std::string machine = names.machine;
  EXPECT_EQ(architectureName(), machine == "aarch64" ? "arm64" : "amd64");
  EXPECT_EQ(operatingSystemName(), "linux");

  // nproc is part of coreutils, which every Linux system has.
  std::string nproc(trimSpace(run("nproc", {})));
  ASSERT_FALSE(nproc.empty()) << "nproc gave nothing";
  // nproc counts the processors available to it, and a child inherits this process's affinity, so
  // both counts agree even when the test is pinned to a few processors.
  EXPECT_EQ(logicalCpuCount(), std::stoll(nproc));
}

}  // namespace
}  // namespace korvel
