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
struct windowsFiletime {
  uint32_t LowDateTime = 0;
  uint32_t HighDateTime = 0;
  uint64_t value() const { return (static_cast<uint64_t>(HighDateTime) << 32) | LowDateTime; }
};
static_assert(sizeof(windowsFiletime) == sizeof(FILETIME));

// MEMORYSTATUSEX, 64 bytes; the call requires Length to hold that size.
struct memoryStatusEx {
  uint32_t Length = 0;
  uint32_t MemoryLoad = 0;
  uint64_t TotalPhysical = 0;
  uint64_t AvailablePhysical = 0;
  uint64_t TotalPageFile = 0;
  uint64_t AvailablePageFile = 0;
  uint64_t TotalVirtual = 0;
  uint64_t AvailableVirtual = 0;
  uint64_t AvailableExtended = 0;
};
static_assert(sizeof(memoryStatusEx) == 64 && sizeof(memoryStatusEx) == sizeof(MEMORYSTATUSEX));

// The four kernel32 procedures the reading calls. A null entry counts as a
// call that failed (for GetTickCount64, as an uptime of 0).
struct kernel32Procedures {
  BOOL(WINAPI* getSystemTimes)(windowsFiletime* idle, windowsFiletime* kernel, windowsFiletime* user) = nullptr;
  BOOL(WINAPI* globalMemoryStatusEx)(memoryStatusEx* status) = nullptr;
  BOOL(WINAPI* getDiskFreeSpaceEx)(const wchar_t* root, uint64_t* freeToCaller, uint64_t* totalBytes,
                                   uint64_t* totalFreeBytes) = nullptr;
  ULONGLONG(WINAPI* getTickCount64)() = nullptr;
};

// kernel32.dll's procedures: the library is loaded and each procedure looked
// up by name on the first call, and kept for the life of the process.
const kernel32Procedures& kernel32();

// The system drive's root folder: SystemDrive (or "C:" when it is unset or
// empty) followed by one backslash.
std::string systemDriveRoot();

// readRawSystemMetrics with the given procedures.
Result<rawSystemMetrics> readRawSystemMetricsWith(const kernel32Procedures& procedures);

}  // namespace korvel
