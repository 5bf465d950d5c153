#pragma once

// The Windows reading of the counters through kernel32's own procedures.
// The procedures are held in a table so that tests can stand in for single
// calls and make them fail; the agent always uses kernel32().

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "telemetry/system.h"

namespace korvel {

// FILETIME: a count of 100-nanosecond units split into two 32-bit halves.
struct WindowsFiletime {
  uint32_t lowDateTime = 0;
  uint32_t highDateTime = 0;
  uint64_t value() const { return (static_cast<uint64_t>(highDateTime) << 32) | lowDateTime; }
};
static_assert(sizeof(WindowsFiletime) == sizeof(FILETIME));

// MEMORYSTATUSEX, 64 bytes; the call requires Length to hold that size.
struct MemoryStatusEx {
  uint32_t length = 0;
  uint32_t memoryLoad = 0;
  uint64_t totalPhysical = 0;
  uint64_t availablePhysical = 0;
  uint64_t totalPageFile = 0;
  uint64_t availablePageFile = 0;
  uint64_t totalVirtual = 0;
  uint64_t availableVirtual = 0;
  uint64_t availableExtended = 0;
};
static_assert(sizeof(MemoryStatusEx) == 64 && sizeof(MemoryStatusEx) == sizeof(MEMORYSTATUSEX));

// SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, 48 bytes: one logical
// processor's times since boot in 100-nanosecond units. KernelTime includes
// IdleTime, as GetSystemTimes' kernel time does.
struct ProcessorPerformance {
  int64_t idleTime = 0;
  int64_t kernelTime = 0;
  int64_t userTime = 0;
  int64_t dpcTime = 0;
  int64_t interruptTime = 0;
  uint32_t interruptCount = 0;
};
static_assert(sizeof(ProcessorPerformance) == 48);

// NtQuerySystemInformationEx's information class for per-processor times;
// its input is the processor group (a 16-bit number) to report on.
inline constexpr int systemProcessorPerformanceInformation = 8;

// A processor group holds at most 64 logical processors.
inline constexpr size_t maxProcessorsPerGroup = 64;

// The system procedures the reading calls (kernel32's and, for machines
// with more than one processor group, ntdll's). A null entry counts as a
// call that failed (for GetTickCount64, as an uptime of 0; for
// GetActiveProcessorGroupCount, as a single group).
struct Kernel32Procedures {
  BOOL(WINAPI* getSystemTimes)(WindowsFiletime* idle, WindowsFiletime* kernel, WindowsFiletime* user) = nullptr;
  BOOL(WINAPI* globalMemoryStatusEx)(MemoryStatusEx* status) = nullptr;
  BOOL(WINAPI* getDiskFreeSpaceEx)(const wchar_t* root, uint64_t* freeToCaller, uint64_t* totalBytes,
                                   uint64_t* totalFreeBytes) = nullptr;
  ULONGLONG(WINAPI* getTickCount64)() = nullptr;
  WORD(WINAPI* getActiveProcessorGroupCount)() = nullptr;
  // NTSTATUS NtQuerySystemInformationEx(class, input, input size, output,
  // output size, bytes written).
  LONG(WINAPI* ntQuerySystemInformationEx)(int informationClass, void* input, ULONG inputLength, void* output,
                                           ULONG outputLength, ULONG* returnLength) = nullptr;
};

// Idle and total processor time summed over every active processor group.
// GetSystemTimes counts only the calling thread's group, which on a machine
// with more than 64 logical processors leaves the others out. With one
// group (or no way to ask), GetSystemTimes is used as it is.
struct ProcessorTimes {
  uint64_t idle = 0;
  uint64_t total = 0;  // kernel (idle included) plus user
};
Result<ProcessorTimes> readProcessorTimes(const Kernel32Procedures& procedures);

// The times of processor groups 0 to groups-1 summed, from ntdll's
// per-group query (in-box since Windows 7 and Server 2008 R2).
Result<ProcessorTimes> sumProcessorGroups(const Kernel32Procedures& procedures, WORD groups);

// kernel32.dll's procedures: the library is loaded and each procedure looked
// up by name on the first call, and kept for the life of the process.
const Kernel32Procedures& kernel32();

// The system drive's root folder: SystemDrive (or "C:" when it is unset or
// empty) followed by one backslash.
std::string systemDriveRoot();

// readRawSystemMetrics with the given procedures.
Result<RawSystemMetrics> readRawSystemMetricsWith(const Kernel32Procedures& procedures);

}  // namespace korvel
