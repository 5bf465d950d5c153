/*
 * Builds a security descriptor for the process's own user, creates folders with it, and judges
 * whether a given DACL lets wider groups read. The user's SID goes into an SDDL string, which
 * Windows turns into a descriptor that PrivateSecurity owns and createPrivateDirectory hands to
 * CreateDirectoryW. The test seam is one process-wide function, kept without a lock.
 */
#include "base/acl_windows.h"

// after windows.h
#include <sddl.h>

#include "base/unicode_windows.h"

namespace korvel {

std::wstring privateDescriptorText(const std::wstring& ownerSid) {
  // P: protected; OICI: passed on to files and folders inside; FA: full access.
  return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + ownerSid + L")";
}

Result<std::wstring> currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return fail(windowsError("OpenProcessToken", "", GetLastError()));
  }
  DWORD size = 0;
  // With no buffer this call fails by design and only reports the size needed; the second call
  // fills the buffer.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    // Read before CloseHandle, which may overwrite the thread's last error.
    DWORD err = GetLastError();
    CloseHandle(token);
    return fail(windowsError("GetTokenInformation", "", err));
  }
  CloseHandle(token);
  // The SID pointer in TOKEN_USER points into the same buffer, so the buffer must outlive the
  // conversion to text.
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text))
    return fail(windowsError("ConvertSidToStringSid", "", GetLastError()));
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

Result<std::unique_ptr<PrivateSecurity>> PrivateSecurity::create() {
  auto sid = currentUserSid();
  if (!sid) return fail(sid.error());
  auto security = std::make_unique<PrivateSecurity>();
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(privateDescriptorText(*sid).c_str(), SDDL_REVISION_1,
                                                            &security->descriptor_, nullptr)) {
    return fail(windowsError("ConvertStringSecurityDescriptorToSecurityDescriptor", "", GetLastError()));
  }
  security->attributes_.nLength = sizeof(SECURITY_ATTRIBUTES);
  // Borrowed, not copied: what attributes() and dacl() return is valid only while this object
  // lives.
  security->attributes_.lpSecurityDescriptor = security->descriptor_;
  security->attributes_.bInheritHandle = FALSE;
  return security;
}

PACL PrivateSecurity::dacl() const {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // A failed query and an absent DACL both give null, which grantsReadToOthers takes as open to
  // everyone.
  if (!GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted) || !present) return nullptr;
  return dacl;
}

PrivateSecurity::~PrivateSecurity() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

namespace {

CreateDirectorySeam& createDirectorySeam() {
  static CreateDirectorySeam seam;
  return seam;
}

}  // namespace

void setCreateDirectorySeam(CreateDirectorySeam seam) { createDirectorySeam() = std::move(seam); }

DWORD createPrivateDirectory(const std::wstring& path) {
  auto security = PrivateSecurity::create();
  if (!security) return ERROR_INVALID_SECURITY_DESCR;
  if (createDirectorySeam()) createDirectorySeam()(path, (*security)->attributes());
  if (!CreateDirectoryW(path.c_str(), (*security)->attributes())) return GetLastError();
  return ERROR_SUCCESS;
}

bool grantsReadToOthers(const ACL* dacl) {
  if (dacl == nullptr) return true;
  // One shared bit is enough to match. The generic rights are listed because an entry that only
  // passes on to children can hold them unmapped.
  constexpr ACCESS_MASK readRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  const WELL_KNOWN_SID_TYPE others[] = {WinBuiltinUsersSid, WinAuthenticatedUserSid, WinWorldSid};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    // Deny entries are passed over, so a group that is both denied and allowed still counts as
    // able to read.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & readRights) == 0) continue;
    PSID sid = &allowed->SidStart;
    for (WELL_KNOWN_SID_TYPE type : others) {
      if (IsWellKnownSid(sid, type)) return true;
    }
  }
  return false;
}

}  // namespace korvel
