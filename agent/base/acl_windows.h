#pragma once

// The Windows form of the agent's 0700/0600: a protected DACL (nothing
// inherited from the parent folder) that grants full access to SYSTEM,
// Administrators and the account that creates the file or folder, and to
// no one else. Files the agent creates inside such a folder inherit the
// same entries. Used only by *_windows.cpp files.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace korvel {

// The descriptor in SDDL for the owner SID `ownerSid` ("S-1-5-...").
std::wstring privateDescriptorText(const std::wstring& ownerSid);

// The string SID of this process's user.
Result<std::wstring> currentUserSid();

// A self-relative security descriptor built from privateDescriptorText for
// this process's user, with SECURITY_ATTRIBUTES pointing at it.
class PrivateSecurity {
 public:
  static Result<std::unique_ptr<PrivateSecurity>> create();
  ~PrivateSecurity();
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  // The descriptor's DACL, for setting it on an object that exists.
  PACL dacl() const;

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Creates the folder `path` with the private descriptor in the creating
// call itself, so it never exists, not for a moment, with the ACL it would
// inherit. Returns ERROR_SUCCESS or the system's error code:
// ERROR_ALREADY_EXISTS when something is already there, which then is not
// this call's folder and keeps the owner and ACL it had. Creates nothing
// when the descriptor cannot be built.
[[nodiscard]] DWORD createPrivateDirectory(const std::wstring& path);

// Test seam: when set, asked just before each CreateDirectoryW of
// createPrivateDirectory with the path and the attributes passed to it,
// so a test can see the descriptor of every folder the agent makes, and
// can act (make the folder first, as another user would) in exactly that
// moment. An empty function removes it; never set outside tests.
using CreateDirectorySeam = std::function<void(const std::wstring& path, const SECURITY_ATTRIBUTES* attributes)>;
void setCreateDirectorySeam(CreateDirectorySeam seam);

// True when `dacl` lets Users, Authenticated Users or Everyone read (an
// allow entry for one of them with a read right, also one that only passes
// on to files inside); a null DACL grants everyone everything.
bool grantsReadToOthers(const ACL* dacl);

}  // namespace korvel
