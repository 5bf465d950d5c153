#pragma once

// For Windows tests that check a file's access rules: the file's DACL as
// SDDL text. Only test programs include this header.

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "base/unicode_windows.h"

namespace korvel {

// The DACL of `path` as SDDL ("D:P(A;;FA;;;SY)..."), or "" when it cannot be
// read or the file system keeps none (Wine may not).
inline std::wstring daclText(const std::string& path) {
  auto wide = toUtf16(path);
  if (!wide) return L"";
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return L"";
  }
  wchar_t* text = nullptr;
  std::wstring result;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &text, nullptr)) {
    result = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return result;
}

}  // namespace korvel
