#include "update/folder_check_windows.h"

#include <gtest/gtest.h>

// after windows.h
#include <sddl.h>

#include <string>

namespace korvel {
namespace {

// The DACL of an SDDL text, for the time of one check.
bool othersMayWrite(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  EXPECT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  const bool writable = grantsWriteToOthers(present ? dacl : nullptr);
  LocalFree(descriptor);
  return writable;
}

TEST(GrantsWriteToOthers, JudgesTheEntriesThatApplyToTheObject) {
  struct Case {
    const char* name;
    std::wstring sddl;
    bool writable;
  } cases[] = {
      {"the package's protected ACL", L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", false},
      {"inherited from a drive's root", L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1301bf;;;AU)", true},
      {"users may add files", L"D:(A;;0x2;;;BU)", true},
      {"interactive users may delete", L"D:(A;;SD;;;IU)", true},
      {"everyone generic all", L"D:(A;;GA;;;WD)", true},
      {"users may change the ACL", L"D:(A;;WD;;;BU)", true},
      {"only for what is created inside", L"D:(A;OICIIO;FA;;;BU)", false},
      {"a deny entry", L"D:(D;;FA;;;BU)", false},
      {"another account", L"D:(A;;FA;;;S-1-5-21-1-2-3-1001)", false},
      {"an empty DACL", L"D:P", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(othersMayWrite(c.sddl), c.writable);
  }
  EXPECT_TRUE(grantsWriteToOthers(nullptr)) << "no DACL grants everyone everything";
}

}  // namespace
}  // namespace korvel
