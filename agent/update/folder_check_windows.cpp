#include "update/folder_check_windows.h"

// after windows.h
#include <aclapi.h>

#include "base/path.h"
#include "base/unicode_windows.h"
#include "update/folder_check.h"

namespace korvel {

bool grantsWriteToOthers(const ACL* dacl) {
  if (dacl == nullptr) return true;
  constexpr ACCESS_MASK writeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                      FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL;
  const WELL_KNOWN_SID_TYPE others[] = {WinBuiltinUsersSid, WinAuthenticatedUserSid, WinInteractiveSid, WinWorldSid};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & writeRights) == 0) continue;
    PSID sid = &allowed->SidStart;
    for (WELL_KNOWN_SID_TYPE type : others) {
      if (IsWellKnownSid(sid, type)) return true;
    }
  }
  return false;
}

// The installer gives the install folder a protected ACL, but an operator
// may have chosen a folder where that failed or was changed since (one
// outside Program Files inherits the drive's "Users: modify"). A path whose
// DACL cannot be read is not judged (Wine keeps none).
std::vector<std::string> executableAccessWarnings(const std::string& target) {
  std::vector<std::string> warnings;
  for (const std::string& path : {dirName(target), target}) {
    auto wide = toUtf16(path);
    if (!wide) continue;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
      continue;
    }
    if (grantsWriteToOthers(dacl)) {
      warnings.push_back("Warning: " + path +
                         " can be written by users other than administrators; the service runs what it holds as "
                         "LocalSystem (give the folder a protected ACL for SYSTEM and Administrators only)");
    }
    LocalFree(descriptor);
  }
  return warnings;
}

}  // namespace korvel
