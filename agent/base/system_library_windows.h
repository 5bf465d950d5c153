#pragma once

// Functions of in-box DLLs loaded on first use, so that the executable's
// import table names only what every supported Windows ships, and a DLL
// planted in the executable's folder or the working directory is never the
// one loaded. Used only by *_windows.cpp files.

#include <windows.h>

namespace korvel {

// Loads `name` from the system folder only; nullptr when it cannot be
// loaded. The module stays loaded for the life of the process.
inline HMODULE loadSystemLibrary(const wchar_t* name) {
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Sets `target` to the function `name` of `library`, or to nullptr when the
// library or the function is missing. GetProcAddress hands back a generic
// procedure; going through the parameterless function type tells the
// compiler the cast is deliberate.
template <class T>
void bindProcedure(HMODULE library, const char* name, T& target) {
  FARPROC procedure = library != nullptr ? GetProcAddress(library, name) : nullptr;
  target = reinterpret_cast<T>(reinterpret_cast<void (*)()>(procedure));
}

}  // namespace korvel
