#include "base/private_folder_windows.h"

#include <gtest/gtest.h>

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>

#include "base/acl_windows.h"
#include "base/private_folder.h"
#include "base/temp_dir_testing.h"
#include "base/unicode_windows.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// A SID from its string form, freed with the object.
struct Sid {
  explicit Sid(const wchar_t* text) { ConvertStringSidToSidW(text, &sid); }
  ~Sid() { LocalFree(sid); }
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID sid = nullptr;
};

TEST(PrivateFolder, WhoMayOwnIt) {
  Sid self(L"S-1-5-21-1-2-3-1001");
  struct Case {
    const wchar_t* owner;
    bool trusted;
  };
  const Case cases[] = {
      {L"SY", true},                    // SYSTEM: the service
      {L"BA", true},                    // Administrators: an operator, an installer
      {L"S-1-5-21-1-2-3-1001", true},   // the agent's own account
      {L"S-1-5-21-1-2-3-1002", false},  // another user, who could have been first
      {L"BU", false},                   // Users
      {L"WD", false},                   // Everyone
      {L"AU", false},                   // Authenticated Users
  };
  for (const Case& c : cases) {
    Sid owner(c.owner);
    ASSERT_NE(owner.sid, nullptr) << toUtf8(c.owner);
    EXPECT_EQ(trustedOwner(owner.sid, self.sid), c.trusted) << toUtf8(c.owner);
  }
  EXPECT_FALSE(trustedOwner(nullptr, self.sid)) << "an owner that cannot be read";
  Sid admins(L"BA");
  EXPECT_TRUE(trustedOwner(admins.sid, nullptr));
}

// Junctions and hard links cannot be made by another account under Wine;
// the decisions are checked here.
TEST(PrivateFolder, WhatIsKeptAndWhatIsPutAway) {
  constexpr DWORD folder = FILE_ATTRIBUTE_DIRECTORY, file = FILE_ATTRIBUTE_NORMAL, link = FILE_ATTRIBUTE_REPARSE_POINT;
  EXPECT_EQ(folderVerdict(folder, true), FoundObject::keep);
  EXPECT_EQ(folderVerdict(folder, false), FoundObject::replace) << "another user's folder";
  EXPECT_EQ(folderVerdict(folder | link, true), FoundObject::replace) << "a junction, whoever owns it";
  EXPECT_EQ(folderVerdict(file, true), FoundObject::replace) << "a file where the folder should be";

  EXPECT_EQ(fileVerdict(file, 1, true), FoundObject::keep);
  EXPECT_EQ(fileVerdict(FILE_ATTRIBUTE_ARCHIVE, 1, true), FoundObject::keep);
  EXPECT_EQ(fileVerdict(file, 1, false), FoundObject::replace) << "another user's file";
  EXPECT_EQ(fileVerdict(file, 2, true), FoundObject::replace) << "a hard link: its DACL is another file's";
  EXPECT_EQ(fileVerdict(file | link, 1, true), FoundObject::replace) << "a symbolic link";
}

// Checks a DACL entry by entry: protected by the caller's check, exactly
// SYSTEM, Administrators and `self`, each allowed full access, nothing else.
void expectPrivateDacl(PACL dacl, PSID self, const std::string& what) {
  ASSERT_NE(dacl, nullptr) << what << ": a null DACL lets everyone in";
  Sid system(L"SY"), admins(L"BA");
  PSID wanted[] = {system.sid, admins.sid, self};
  ASSERT_EQ(dacl->AceCount, 3) << what;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace)) << what;
    auto* header = static_cast<ACE_HEADER*>(ace);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << what << " entry " << i;
    EXPECT_FALSE(header->AceFlags & INHERITED_ACE) << what << " entry " << i << " came from the parent";
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, DWORD{FILE_ALL_ACCESS}) << what << " entry " << i;
    EXPECT_TRUE(EqualSid(&allowed->SidStart, wanted[i])) << what << " entry " << i;
  }
}

std::vector<unsigned char> currentSid() {
  auto text = currentUserSid();
  Sid sid(text->c_str());
  std::vector<unsigned char> copy(GetLengthSid(sid.sid));
  CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid.sid);
  return copy;
}

// Where Wine keeps no ACL, the descriptor the code sets is what there is to check.
TEST(PrivateFolder, TheDaclItSetsIsPrivate) {
  auto security = PrivateSecurity::create();
  ASSERT_TRUE(security.has_value()) << security.error().message();
  auto self = currentSid();
  expectPrivateDacl((*security)->dacl(), self.data(), "the built descriptor");
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl((*security)->attributes()->lpSecurityDescriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
}

class PrivateFolderTest : public testing::Test {
 protected:
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  ScopedTempDir temp_{"private"};
  const fs::path dir_ = temp_.path();
};

// The DACL of `path`, read back: the descriptor is freed by the caller.
struct ReadBack {
  PACL dacl = nullptr;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool protectedDacl = false;
  ~ReadBack() { LocalFree(descriptor); }
};

bool readBack(const std::string& path, ReadBack& out) {
  if (GetNamedSecurityInfoW(toUtf16(path)->c_str(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &out.owner, nullptr, &out.dacl,
                            nullptr, &out.descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(out.descriptor, &control, &revision);
  out.protectedDacl = (control & SE_DACL_PROTECTED) != 0;
  return true;
}

// Makes `path` (a folder when `folder`) with an ACL that lets Everyone in,
// as a user who was first would leave it. True when the file system kept
// that ACL: Wine keeps one only where it can store extended attributes and
// otherwise shows one made up from the Unix mode bits, which may well hold
// an Everyone entry; Guests (BG) it never makes up.
bool makeOpen(const std::string& path, bool folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)(A;OICI;FR;;;BG)", SDDL_REVISION_1, &descriptor, nullptr);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const std::wstring wide = *toUtf16(path);
  bool made = false;
  if (folder) {
    made = CreateDirectoryW(wide.c_str(), &attributes);
  } else {
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    made = h != INVALID_HANDLE_VALUE;
    if (made) {
      DWORD written = 0;
      WriteFile(h, "{}\n", 3, &written, nullptr);
      CloseHandle(h);
    }
  }
  LocalFree(descriptor);
  ReadBack back;
  if (!made || !readBack(path, back) || back.dacl == nullptr) return false;
  Sid everyone(L"WD"), guests(L"BG");
  bool open = false, stored = false;
  for (DWORD i = 0; i < back.dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(back.dacl, i, &ace)) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    open = open || EqualSid(sid, everyone.sid);
    stored = stored || EqualSid(sid, guests.sid);
  }
  return open && stored;
}

// A folder and a state file made first, open to Everyone, are closed: read
// back entry by entry where the file system keeps ACLs.
TEST_F(PrivateFolderTest, AnOpenFolderAndItsFilesAreClosed) {
  const std::string folder = at("Korvel");
  const bool folderKept = makeOpen(folder, true);
  const bool kept = makeOpen(at("Korvel/agent.json"), false) && folderKept;
  ASSERT_TRUE(fs::exists(at("Korvel/agent.json")));
  std::ofstream(at("Korvel/pairing-code.txt")) << "ABCD-1234\n";

  auto secured = securePrivateFolder(folder);
  ASSERT_TRUE(secured.has_value()) << secured.error().message();
  EXPECT_TRUE(secured->empty()) << "an owned folder stays where it is: " << secured->front();
  EXPECT_TRUE(fs::exists(at("Korvel/agent.json"))) << "the identity is kept";
  if (!kept) GTEST_SKIP() << "this file system keeps no ACL (Wine without xattrs); the descriptor is checked above";
  auto self = currentSid();
  for (const char* name : {"Korvel", "Korvel/agent.json", "Korvel/pairing-code.txt"}) {
    ReadBack back;
    ASSERT_TRUE(readBack(at(name), back)) << name;
    EXPECT_TRUE(back.protectedDacl) << name << ": inherits from ProgramData";
    expectPrivateDacl(back.dacl, self.data(), name);
  }
}

// A file with a second name would pass its new DACL to the other name's
// file (anywhere on the volume): it is removed, and said so.
TEST_F(PrivateFolderTest, AHardLinkIsRemovedNotOpenedUp) {
  const std::string folder = at("Korvel");
  fs::create_directories(folder);
  std::ofstream(at("elsewhere.txt")) << "another file\n";
  if (!CreateHardLinkW(toUtf16(at("Korvel/agent.json"))->c_str(), toUtf16(at("elsewhere.txt"))->c_str(), nullptr)) {
    GTEST_SKIP() << "no hard links here";
  }
  auto secured = securePrivateFolder(folder);
  ASSERT_TRUE(secured.has_value()) << secured.error().message();
  EXPECT_FALSE(fs::exists(at("Korvel/agent.json")));
  EXPECT_TRUE(fs::exists(at("elsewhere.txt"))) << "only the name in the state folder goes";
  ASSERT_EQ(secured->size(), 1u);
  EXPECT_NE(secured->front().find("agent.json"), std::string::npos) << secured->front();
}

// Another owner can be stored (not enforced) where Wine keeps descriptors:
// such a folder is moved aside, with everything in it, and a new one made.
TEST_F(PrivateFolderTest, AFolderOwnedByAnotherUserIsMovedAside) {
  const std::string folder = at("Korvel");
  if (!makeOpen(folder, true)) GTEST_SKIP() << "this file system keeps no ACL (Wine without xattrs)";
  std::ofstream(at("Korvel/agent.json")) << "{\"planted\":true}\n";
  Sid stranger(L"S-1-5-21-1-2-3-1002");
  if (SetNamedSecurityInfoW(toUtf16(folder)->data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, stranger.sid, nullptr,
                            nullptr, nullptr) != ERROR_SUCCESS) {
    GTEST_SKIP() << "this system does not let the owner be set to another account";
  }
  ReadBack before;
  if (!readBack(folder, before) || !EqualSid(before.owner, stranger.sid)) GTEST_SKIP() << "the owner is not kept";

  auto secured = securePrivateFolder(folder);
  ASSERT_TRUE(secured.has_value()) << secured.error().message();
  ASSERT_EQ(secured->size(), 1u);
  EXPECT_NE(secured->front().find("owned by S-1-5-21-1-2-3-1002"), std::string::npos) << secured->front();
  EXPECT_FALSE(fs::exists(at("Korvel/agent.json"))) << "the planted identity is not used";
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("Korvel.untrusted-")) {
      ++aside;
      EXPECT_TRUE(fs::exists(entry.path() / "agent.json"));
    }
  }
  EXPECT_EQ(aside, 1);
  ReadBack after;
  ASSERT_TRUE(readBack(folder, after));
  expectPrivateDacl(after.dacl, currentSid().data(), "the new folder");
}

}  // namespace
}  // namespace korvel
