#include "update/launch.h"
#include "base/command_line.h"

#include <windows.h>

#include "base/unicode_windows.h"

namespace korvel {

namespace {

// Closes a handle when it goes out of scope.
struct HandleCloser {
  HANDLE handle = nullptr;
  ~HandleCloser() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

}  // namespace

Status startDetachedProcess(const ProcessSpec& spec) {
  auto startError = [&spec](const std::string& reason) { return fail("start " + spec.program + ": " + reason); };

  auto program = toUtf16(spec.program);
  if (!program) return startError(program.error().message());
  auto commandLine = toUtf16(windowsCommandLine(spec.arguments));
  if (!commandLine) return startError(commandLine.error().message());
  std::optional<std::wstring> directory;
  if (!spec.workingDirectory.empty()) {
    auto wide = toUtf16(spec.workingDirectory);
    if (!wide) return startError(wide.error().message());
    directory = std::move(*wide);
  }
  // The environment block: NAME=value entries, each ended by a NUL, and one
  // more NUL at the end (two for an empty environment).
  std::optional<std::wstring> block;
  if (spec.environment) {
    block.emplace();
    for (const std::string& entry : *spec.environment) {
      auto wide = toUtf16(entry);
      if (!wide) return startError(wide.error().message());
      *block += *wide;
      *block += L'\0';
    }
    if (block->empty()) *block += L'\0';
    *block += L'\0';
  }

  // The null device for the three standard streams. These are the only
  // handles the child inherits: the list attribute below keeps every other
  // inheritable handle of this process out of it.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HandleCloser nullDevice{CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inheritable, OPEN_EXISTING, 0, nullptr)};
  if (nullDevice.handle == INVALID_HANDLE_VALUE) {
    return startError("open NUL: " + windowsErrorText(GetLastError()));
  }

  SIZE_T attributeSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::string attributeStorage(attributeSize, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) {
    return startError("InitializeProcThreadAttributeList: " + windowsErrorText(GetLastError()));
  }
  HANDLE inherited[] = {nullDevice.handle};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    DWORD err = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    return startError("UpdateProcThreadAttribute: " + windowsErrorText(err));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nullDevice.handle;
  startup.StartupInfo.hStdOutput = nullDevice.handle;
  startup.StartupInfo.hStdError = nullDevice.handle;
  startup.lpAttributeList = attributes;

  // No console at all: the child receives none of the console's events
  // (Ctrl+C, Ctrl+Break, closing the window) and keeps running when the
  // console or this process goes away. Its own process group keeps it out of
  // any group-wide event as well. Breaking away from a job object lets it
  // outlive a supervisor that ends the job with this process; where the job
  // forbids that, the child stays in it.
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info{};
  BOOL started = FALSE;
  DWORD err = ERROR_SUCCESS;
  for (DWORD extra : {static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB), static_cast<DWORD>(0)}) {
    // CreateProcessW may write into the command line, so each try gets a copy.
    std::wstring line = *commandLine;
    started = CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE, flags | extra,
                             block ? block->data() : nullptr, directory ? directory->c_str() : nullptr,
                             &startup.StartupInfo, &info);
    if (started) break;
    err = GetLastError();
    if (err != ERROR_ACCESS_DENIED) break;
  }
  DeleteProcThreadAttributeList(attributes);
  if (!started) return startError(windowsErrorText(err));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

Result<std::vector<std::string>> processArguments() {
  // Split here rather than by CommandLineToArgvW: shell32 would bring in
  // user32, after which a console process gets no logoff or shutdown event.
  return splitWindowsCommandLine(toUtf8(GetCommandLineW()));
}

bool sameEnvironmentName(std::string_view a, std::string_view b) {
  auto wideA = toUtf16(a);
  auto wideB = toUtf16(b);
  if (!wideA || !wideB) return a == b;
  return CompareStringOrdinal(wideA->data(), static_cast<int>(wideA->size()), wideB->data(),
                              static_cast<int>(wideB->size()), TRUE) == CSTR_EQUAL;
}

}  // namespace korvel
