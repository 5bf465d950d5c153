/*
 * Reads processor times, memory, system drive space and uptime through a table of system
 * procedures and packs them into one raw reading. The table is filled once and passed down from
 * the reading to the processor-time functions, which choose between a single call and a sum over
 * processor groups. A failed processor, memory or disk step ends the reading with its error, so a
 * partly filled result is not handed out. Host name, processor count and platform names do not use
 * the table.
 */
#include "telemetry/system.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <vector>

#include "base/platform.h"
#include "base/system_library_windows.h"
#include "base/unicode_windows.h"
#include "telemetry/system_windows.h"

namespace korvel {

namespace {

// Tries the sources in turn. An affinity mask describes one group only, so with several groups the
// active count over all of them comes first. Otherwise the bits of the process mask are counted,
// 0b1011 giving 3, and the last resort yields at least 1.
int64_t countProcessors() {
  if (GetActiveProcessorGroupCount() > 1) {
    DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (all > 0) return all;
  }
  DWORD_PTR processMask = 0, systemMask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask != 0) {
    return std::popcount(static_cast<uint64_t>(processMask));
  }
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

// Counted once during static initialisation, so later affinity changes do not show.
const int64_t processorCount = countProcessors();

}  // namespace

const Kernel32Procedures& kernel32() {
  static const Kernel32Procedures procedures = [] {
    Kernel32Procedures p;
    // Kept loaded for the life of the process: never freed.
    HMODULE library = loadSystemLibrary(L"kernel32.dll");
    bindProcedure(library, "GetSystemTimes", p.getSystemTimes);
    bindProcedure(library, "GlobalMemoryStatusEx", p.globalMemoryStatusEx);
    bindProcedure(library, "GetDiskFreeSpaceExW", p.getDiskFreeSpaceEx);
    bindProcedure(library, "GetTickCount64", p.getTickCount64);
    bindProcedure(library, "GetActiveProcessorGroupCount", p.getActiveProcessorGroupCount);
    // Needed only on machines with more than one processor group.
    HMODULE ntdll = loadSystemLibrary(L"ntdll.dll");
    bindProcedure(ntdll, "NtQuerySystemInformationEx", p.ntQuerySystemInformationEx);
    return p;
  }();
  return procedures;
}

std::string systemDriveRoot() {
  std::string drive = getEnv("SystemDrive").value_or("");
  if (drive.empty()) drive = "C:";
  // Without the backslash, "D:" would mean the current folder on that drive, not its root.
  return drive + "\\";
}

Result<ProcessorTimes> readProcessorTimes(const Kernel32Procedures& procedures) {
  WORD groups = procedures.getActiveProcessorGroupCount != nullptr ? procedures.getActiveProcessorGroupCount() : 1;
  if (groups <= 1) {
    WindowsFiletime idle, kernel, user;
    if (procedures.getSystemTimes == nullptr || procedures.getSystemTimes(&idle, &kernel, &user) == 0) {
      return fail("GetSystemTimes failed");
    }
    // Adding idle here would count it twice: idle 70, kernel 80 and user 20 make a total of 100,
    // of which 30 is busy.
    return ProcessorTimes{idle.value(), kernel.value() + user.value()};
  }
  return sumProcessorGroups(procedures, groups);
}

Result<ProcessorTimes> sumProcessorGroups(const Kernel32Procedures& procedures, WORD groups) {
  // Fails instead of falling back to GetSystemTimes, whose times for one group would pass for the
  // whole machine.
  if (procedures.ntQuerySystemInformationEx == nullptr) {
    return fail("NtQuerySystemInformationEx is missing on a machine with " + std::to_string(groups) +
                " processor groups");
  }
  ProcessorTimes sum;
  // Room for a full group, 64 entries of 48 bytes, reused for every group.
  std::vector<ProcessorPerformance> processors(maxProcessorsPerGroup);
  for (WORD group = 0; group < groups; ++group) {
    USHORT input = group;
    ULONG written = 0;
    LONG status = procedures.ntQuerySystemInformationEx(
        systemProcessorPerformanceInformation, &input, sizeof input, processors.data(),
        static_cast<ULONG>(processors.size() * sizeof(ProcessorPerformance)), &written);
    // A negative NTSTATUS is a warning or an error. One failing group discards the whole sum,
    // since a total lacking a group could not be compared with earlier ones.
    if (status < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
      return fail("NtQuerySystemInformationEx for processor group " + std::to_string(group) + ": status " + code);
    }
    // Only entries written by this call count, because the rest may still hold the previous
    // group's times: 768 bytes are 16 processors.
    size_t count = std::min<size_t>(written / sizeof(ProcessorPerformance), processors.size());
    for (size_t i = 0; i < count; ++i) {
      sum.idle += static_cast<uint64_t>(processors[i].idleTime);
      sum.total += static_cast<uint64_t>(processors[i].kernelTime) + static_cast<uint64_t>(processors[i].userTime);
    }
  }
  return sum;
}

Result<RawSystemMetrics> readRawSystemMetricsWith(const Kernel32Procedures& procedures) {
  auto times = readProcessorTimes(procedures);
  if (!times) return fail(std::move(times.error()));

  MemoryStatusEx memory;
  // Must be set before the call, which checks it.
  memory.length = sizeof memory;
  if (procedures.globalMemoryStatusEx == nullptr || procedures.globalMemoryStatusEx(&memory) == 0) {
    return fail("GlobalMemoryStatusEx failed");
  }

  auto root = toUtf16(systemDriveRoot());
  if (!root) return fail(std::move(root.error()));
  uint64_t freeToCaller = 0, totalBytes = 0, totalFreeBytes = 0;
  if (procedures.getDiskFreeSpaceEx == nullptr ||
      procedures.getDiskFreeSpaceEx(root->c_str(), &freeToCaller, &totalBytes, &totalFreeBytes) == 0) {
    return fail("GetDiskFreeSpaceExW failed");
  }

  // A missing procedure gives an uptime of 0 and does not fail the reading.
  uint64_t uptimeMilliseconds = procedures.getTickCount64 != nullptr ? procedures.getTickCount64() : 0;

  RawSystemMetrics raw;
  raw.cpuIdle = times->idle;
  // Kernel time already contains the idle time, so kernel plus user is all
  // processor time.
  raw.cpuTotal = times->total;
  raw.memoryUsedBytes = memory.totalPhysical - memory.availablePhysical;
  raw.memoryTotalBytes = memory.totalPhysical;
  // Uses the free space of the whole volume; the caller's own share can be smaller under quotas.
  raw.diskUsedBytes = totalBytes - totalFreeBytes;
  raw.diskTotalBytes = totalBytes;
  raw.systemUptimeSeconds = static_cast<int64_t>(uptimeMilliseconds / 1000);
  return raw;
}

Result<RawSystemMetrics> readRawSystemMetrics() { return readRawSystemMetricsWith(kernel32()); }

Result<std::string> hostName() {
  DWORD size = 0;
  // With no buffer this call only reports the size needed, so its failure is expected and ignored.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::wstring buffer(size + 1, L'\0');
    DWORD length = static_cast<DWORD>(buffer.size());
    if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, buffer.data(), &length)) {
      // On success length leaves out the terminating null, so this cuts the spare characters.
      buffer.resize(length);
      return toUtf8(buffer);
    }
    DWORD code = GetLastError();
    if (code != ERROR_MORE_DATA) return fail(windowsError("GetComputerNameExW", "", code));
    // The failed call stored the size it needs, and the next attempt allocates from it. This
    // covers a name that grew between two calls.
    size = length;
  }
  return fail("GetComputerNameExW: the host name keeps growing");
}

int64_t logicalCpuCount() { return processorCount; }

std::string_view operatingSystemName() { return "windows"; }

std::string_view architectureName() { return "amd64"; }

}  // namespace korvel
