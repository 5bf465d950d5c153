#pragma once

// Conversions between the agent's UTF-8 text and the UTF-16 of Windows APIs,
// and the text of a Windows error code. Used only by *_windows.cpp files.

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

// UTF-16 for a Windows API. Text holding a NUL cannot be passed as a
// NUL-terminated string, so it fails with "invalid argument".
Result<std::wstring> toUtf16(std::string_view text);

// UTF-8 from a UTF-16 string; unpaired surrogates become U+FFFD.
std::string toUtf8(std::wstring_view text);

// The system's message for an error code, without the trailing line break,
// in lower case where it starts with a capital ("access is denied.").
std::string windowsErrorText(DWORD code);

// "<operation> <path>: <system message>", the wording of file errors; the
// kind is notFound for ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND.
Error windowsError(std::string_view operation, std::string_view subject, DWORD code);

}  // namespace korvel
