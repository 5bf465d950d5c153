#pragma once

// The Windows form of the agent's 0700/0600: a protected DACL (nothing
// inherited from the parent folder) that grants full access to SYSTEM,
// Administrators and the account that creates the file or folder, and to
// no one else. Files the agent creates inside such a folder inherit the
// same entries. Used only by *_windows.cpp files.

#include <windows.h>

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

// True when `dacl` lets Users, Authenticated Users or Everyone read (an
// allow entry for one of them with a read right, also one that only passes
// on to files inside); a null DACL grants everyone everything.
bool grantsReadToOthers(const ACL* dacl);

}  // namespace korvel
