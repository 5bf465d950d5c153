#include "base/private_folder_windows.h"

#include <gtest/gtest.h>

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/acl_windows.h"
#include "base/files.h"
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
// the decisions are checked here. "replace" means moved aside, never
// deleted.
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

class PrivateFolderTest : public testing::Test {
 protected:
  void TearDown() override {
    setCreateDirectorySeam({});
    setFolderStepSeam({});
    setAsideSuffixSeam({});
  }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  // The names beside the state folder that begin with "Korvel.untrusted-".
  std::vector<fs::path> asides() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with("Korvel.untrusted-")) found.push_back(entry.path());
    }
    return found;
  }
  ScopedTempDir temp_{"private"};
  const fs::path dir_ = temp_.path();
  const std::string folder_ = at("Korvel");
};

// A folder and a state file made first, open to Everyone, are closed: read
// back entry by entry where the file system keeps ACLs.
TEST_F(PrivateFolderTest, AnOpenFolderAndItsFilesAreClosed) {
  const bool folderKept = makeOpen(folder_, true);
  const bool kept = makeOpen(at("Korvel/agent.json"), false) && folderKept;
  ASSERT_TRUE(fs::exists(at("Korvel/agent.json")));
  std::ofstream(at("Korvel/pairing-code.txt")) << "ABCD-1234\n";

  auto secured = securePrivateFolder(folder_);
  ASSERT_TRUE(secured.has_value()) << secured.error().message();
  EXPECT_TRUE(secured->lines.empty()) << "an owned folder stays where it is: " << secured->lines.front();
  EXPECT_NE(secured->hold, nullptr);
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

// Wine stores no ACL, so a folder made with the default descriptor would
// pass every test that reads one back: each folder the securing makes (the
// state folder, new or after a move, and the folder that takes what is
// moved out of it) is seen in its creating call, and every folder that
// appears on disk must have been made by such a call.
TEST_F(PrivateFolderTest, EveryFolderItMakesHasThePrivateDescriptorFromItsCreatingCall) {
  auto self = currentSid();
  std::set<fs::path> made;
  setCreateDirectorySeam([&](const std::wstring& path, const SECURITY_ATTRIBUTES* attributes) {
    ASSERT_NE(attributes, nullptr) << toUtf8(path);
    ASSERT_NE(attributes->lpSecurityDescriptor, nullptr) << toUtf8(path);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(attributes->lpSecurityDescriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    expectPrivateDacl(dacl, self.data(), toUtf8(path));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(attributes->lpSecurityDescriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << toUtf8(path);
    made.insert(fs::path(path));
  });

  // A first start (no folder), a file where the folder belongs, and a hard
  // link in the folder that must go into a folder of its own.
  ASSERT_TRUE(securePrivateFolder(folder_).has_value());
  fs::remove_all(folder_);
  std::ofstream(folder_) << "a file, not a folder\n";
  ASSERT_TRUE(securePrivateFolder(folder_).has_value());
  std::ofstream(at("elsewhere.txt")) << "another file\n";
  const bool linked =
      CreateHardLinkW(toUtf16(at("Korvel/agent.json"))->c_str(), toUtf16(at("elsewhere.txt"))->c_str(), nullptr);
  ASSERT_TRUE(securePrivateFolder(folder_).has_value());
  // And the state folder's parents made by makeDirs.
  ASSERT_TRUE(makeDirs(at("deep/er/Korvel")).has_value());

  std::set<fs::path> onDisk;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (entry.is_directory() && !entry.path().filename().string().starts_with("Korvel.untrusted-")) {
      onDisk.insert(entry.path());
    }
  }
  for (const fs::path& aside : asides()) {
    if (fs::is_directory(aside) && fs::exists(aside / "agent.json")) onDisk.insert(aside);  // the links' folder
  }
  EXPECT_EQ(onDisk.size(), linked ? 5u : 4u);
  for (const fs::path& folder : onDisk) {
    EXPECT_TRUE(made.contains(folder) || made.contains(fs::path(toUtf16(folder.string())->c_str())))
        << folder << " was made without the private descriptor in its creating call";
  }
}

// A file with a second name would pass its new DACL to the other name's
// file (anywhere on the volume): it is moved aside, not opened up, and
// not deleted either.
TEST_F(PrivateFolderTest, AHardLinkIsMovedAsideNotOpenedUp) {
  fs::create_directories(folder_);
  std::ofstream(at("elsewhere.txt")) << "another file\n";
  if (!CreateHardLinkW(toUtf16(at("Korvel/agent.json"))->c_str(), toUtf16(at("elsewhere.txt"))->c_str(), nullptr)) {
    GTEST_SKIP() << "no hard links here";
  }
  auto secured = securePrivateFolder(folder_);
  ASSERT_TRUE(secured.has_value()) << secured.error().message();
  EXPECT_FALSE(fs::exists(at("Korvel/agent.json")));
  EXPECT_TRUE(fs::exists(at("elsewhere.txt"))) << "only the name in the state folder goes";
  ASSERT_EQ(asides().size(), 1u);
  EXPECT_TRUE(fs::exists(asides().front() / "agent.json")) << "moved, not deleted";
  ASSERT_EQ(secured->lines.size(), 2u);
  EXPECT_TRUE(secured->lines.back().starts_with("Moved " + at("Korvel\\agent.json") + " aside to " +
                                                asides().front().string() + " (a file with another name)"))
      << secured->lines.back();
}

// Another owner can be stored (not enforced) where Wine keeps descriptors:
// such a folder is moved aside, with everything in it, and a new one made.
TEST_F(PrivateFolderTest, AFolderOwnedByAnotherUserIsMovedAside) {
  if (!makeOpen(folder_, true)) GTEST_SKIP() << "this file system keeps no ACL (Wine without xattrs)";
  std::ofstream(at("Korvel/agent.json")) << "{\"planted\":true}\n";
  Sid stranger(L"S-1-5-21-1-2-3-1002");
  if (SetNamedSecurityInfoW(toUtf16(folder_)->data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, stranger.sid, nullptr,
                            nullptr, nullptr) != ERROR_SUCCESS) {
    GTEST_SKIP() << "this system does not let the owner be set to another account";
  }
  ReadBack before;
  if (!readBack(folder_, before) || !EqualSid(before.owner, stranger.sid)) GTEST_SKIP() << "the owner is not kept";

  auto secured = securePrivateFolder(folder_);
  ASSERT_TRUE(secured.has_value()) << secured.error().message();
  ASSERT_EQ(secured->lines.size(), 2u);
  EXPECT_NE(secured->lines.front().find("owned by S-1-5-21-1-2-3-1002"), std::string::npos) << secured->lines.front();
  EXPECT_FALSE(fs::exists(at("Korvel/agent.json"))) << "the planted identity is not used";
  ASSERT_EQ(asides().size(), 1u);
  EXPECT_TRUE(fs::exists(asides().front() / "agent.json"));
  ReadBack after;
  ASSERT_TRUE(readBack(folder_, after));
  expectPrivateDacl(after.dacl, currentSid().data(), "the new folder");
}

// Marks a folder as a stranger's: the file only the stranger writes.
constexpr const char* strangerMark = "stranger.txt";

bool makeStrangersFolder(const std::wstring& folder) {
  if (!CreateDirectoryW(folder.c_str(), nullptr)) return false;
  std::ofstream(fs::path(folder) / strangerMark) << "mine\n";
  return true;
}

// Someone makes the name again in the moment between the move aside (or a
// first start's check) and the agent's own CreateDirectoryW: that folder is
// theirs whoever Wine says owns it, so it is moved aside again, a bounded
// number of times, and never taken as the agent's.
TEST_F(PrivateFolderTest, AFolderMadeInTheWindowIsNeverTakenAsTheAgents) {
  struct Case {
    const char* what;
    bool fileThere;  // a file where the folder belongs: moved aside first
    int strangerWins;
  };
  const Case cases[] = {
      {"first start, the stranger is first once", false, 1},
      {"after a move aside, the stranger is first once", true, 1},
      {"after a move aside, the stranger is first three times", true, 3},
      {"the stranger is always first", true, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.fileThere) std::ofstream(folder_) << "in the way\n";
    int wins = 0;
    // The window: just before the agent's own CreateDirectoryW.
    setCreateDirectorySeam([&](const std::wstring& path, const SECURITY_ATTRIBUTES*) {
      if (fs::path(path) == fs::path(folder_) && wins < c.strangerWins && makeStrangersFolder(path)) ++wins;
    });
    auto secured = securePrivateFolder(folder_);
    setCreateDirectorySeam({});
    if (c.strangerWins > maxFolderReplacements) {
      ASSERT_FALSE(secured.has_value());
      EXPECT_TRUE(secured.error().is(ErrorKind::blocked));
      EXPECT_EQ(secured.error().message(), "the state folder " + folder_ +
                                               " was made again by someone else each time it was moved aside; "
                                               "giving up for now");
      continue;
    }
    ASSERT_TRUE(secured.has_value()) << secured.error().message();
    EXPECT_EQ(wins, c.strangerWins);
    EXPECT_TRUE(fs::is_directory(folder_));
    EXPECT_FALSE(fs::exists(fs::path(folder_) / strangerMark)) << "the stranger's folder was taken as the agent's";
    int strangers = 0;
    for (const fs::path& aside : asides()) strangers += fs::exists(aside / strangerMark) ? 1 : 0;
    EXPECT_EQ(strangers, c.strangerWins) << "each of the stranger's folders is moved aside, none deleted";
    EXPECT_EQ(secured->lines.back(), "Made a new state folder " + folder_);
  }
}

// The same with a thread that spins on CreateDirectoryW as another user
// would: whatever it wins, the folder the agent keeps is never the
// thread's, and the securing ends with the folder or with the reason.
TEST_F(PrivateFolderTest, AThreadThatSpinsOnTheNameNeverGetsItsFolderTaken) {
  const std::wstring wide = *toUtf16(folder_);
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(folder_) << "in the way\n";
    std::atomic<bool> stop{false};
    std::atomic<int> wins{0};
    // The thread's folder and its mark are made as one step, never cut by
    // a move: under Wine, which enforces no ACL, a mark written late would
    // land in whatever folder has the name by then.
    std::mutex step;
    setFolderStepSeam([&](std::string_view name, const std::wstring&) {
      if (name == "moving aside") std::lock_guard wait(step);
    });
    std::thread stranger([&] {
      while (!stop.load()) {
        std::lock_guard mine(step);
        if (makeStrangersFolder(wide)) ++wins;
      }
    });
    auto secured = securePrivateFolder(folder_);
    stop = true;
    stranger.join();
    setFolderStepSeam({});
    if (!secured) {
      // Made again at every try, or held open by the thread as it writes
      // its mark: either way blocked, and said so.
      EXPECT_TRUE(secured.error().is(ErrorKind::blocked)) << secured.error().message();
      EXPECT_TRUE(secured.error().message().starts_with("the state folder " + folder_)) << secured.error().message();
      continue;
    }
    EXPECT_FALSE(fs::exists(fs::path(folder_) / strangerMark))
        << "round " << round << ": the thread's folder was taken as the agent's (" << wins << " wins)";
  }
}

// Aside names cannot be made beforehand: they carry 64 random bits, not
// the time. A name that is taken anyway is skipped for another; a run of
// taken names ends the securing with the reason, and nothing is taken.
TEST_F(PrivateFolderTest, TakenAsideNamesAreSkipped) {
  const std::string first = asideSuffix(), second = asideSuffix();
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_NE(first, second);

  struct Case {
    const char* what;
    int taken;  // how many of the suffixes given are taken already
  };
  const Case cases[] = {{"one taken", 1}, {"all but the last taken", maxAsideNames - 1}, {"all taken", maxAsideNames}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(folder_) << "in the way\n";
    for (int i = 0; i < c.taken; ++i) fs::create_directories(at("Korvel.untrusted-taken" + std::to_string(i)));
    int next = 0;
    setAsideSuffixSeam([&] { return "taken" + std::to_string(next++); });
    auto secured = securePrivateFolder(folder_);
    setAsideSuffixSeam({});
    if (c.taken == maxAsideNames) {
      ASSERT_FALSE(secured.has_value());
      EXPECT_TRUE(secured.error().is(ErrorKind::blocked));
      EXPECT_EQ(secured.error().message(), "the state folder " + folder_ +
                                               " is not the agent's own (a file, not a folder) and cannot be moved "
                                               "aside: " +
                                               std::to_string(maxAsideNames) +
                                               " random names in a row were taken already");
      EXPECT_TRUE(fs::is_regular_file(folder_)) << "what was there stays";
      continue;
    }
    ASSERT_TRUE(secured.has_value()) << secured.error().message();
    const std::string used = at("Korvel.untrusted-taken" + std::to_string(c.taken));
    EXPECT_TRUE(fs::is_regular_file(used)) << "moved to the first free name";
    EXPECT_EQ(secured->lines.front(), "The state folder " + folder_ +
                                          " was not the agent's own (a file, not a folder); moved it aside to " + used);
    EXPECT_TRUE(fs::is_directory(folder_));
  }
}

// What another process holds open cannot be moved, and is said so; a
// blocked securing is one the service tries again.
TEST_F(PrivateFolderTest, WhatIsHeldOpenIsNamedAsInTheWay) {
  // A file where the folder belongs, held open without FILE_SHARE_DELETE.
  std::ofstream(folder_) << "in the way\n";
  HANDLE held = CreateFileW(toUtf16(folder_)->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto secured = securePrivateFolder(folder_);
  CloseHandle(held);
  ASSERT_FALSE(secured.has_value());
  EXPECT_TRUE(secured.error().is(ErrorKind::blocked));
  EXPECT_TRUE(secured.error().message().starts_with("the state folder " + folder_ + " is not the agent's own"))
      << secured.error().message();
  EXPECT_NE(secured.error().message().find("a process holds it, or something in it, open"), std::string::npos)
      << secured.error().message();
  EXPECT_TRUE(asides().empty());

  // A file in the folder held open so: neither checked nor moved, and not
  // taken for a running agent's lock.
  fs::remove(folder_);
  fs::create_directories(folder_);
  std::ofstream(at("Korvel/agent.json")) << "{}\n";
  held = CreateFileW(toUtf16(at("Korvel/agent.json"))->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  secured = securePrivateFolder(folder_);
  CloseHandle(held);
  ASSERT_FALSE(secured.has_value());
  EXPECT_TRUE(secured.error().is(ErrorKind::blocked));
  EXPECT_TRUE(secured.error().message().starts_with(at("Korvel\\agent.json") +
                                                    " in the state folder is held open by another process ("))
      << secured.error().message();
  EXPECT_TRUE(secured.error().message().ends_with("), so it can be neither checked nor moved aside"))
      << secured.error().message();
  EXPECT_TRUE(securePrivateFolder(folder_).has_value()) << "once it is closed";
}

// While the hold lives nobody can open the folder for DELETE, which
// renaming or removing it takes on Windows, so every file the agent writes
// under its path lands in the folder that was checked. Wine shares folders
// whatever the handles say, so the hold's own terms are checked, and that
// files are still made, replaced and removed under it.
TEST_F(PrivateFolderTest, TheHeldFolderSharesNoDeleteAndItsFilesCanBeReplaced) {
  EXPECT_EQ(folderHoldShare & FILE_SHARE_DELETE, 0u) << "the folder could be renamed under the hold";
  EXPECT_EQ(folderHoldShare & (FILE_SHARE_READ | FILE_SHARE_WRITE), DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE})
      << "files could not be made or renamed in the folder";
  EXPECT_EQ(folderHoldAccess & (DELETE | FILE_WRITE_DATA | FILE_ADD_FILE), 0u)
      << "the hold itself would keep the agent from renaming its files";
  // Only these rights take part in sharing; without one the share mode
  // is never checked, and the hold holds nothing.
  EXPECT_NE(folderHoldAccess & (FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE), 0u)
      << "a hold that takes no part in sharing";

  auto secured = securePrivateFolder(folder_);
  ASSERT_TRUE(secured.has_value()) << secured.error().message();
  ASSERT_NE(secured->hold, nullptr);
  ASSERT_TRUE(replaceFile(at("Korvel/agent.json"), "{}\n").has_value());
  ASSERT_TRUE(replaceFile(at("Korvel/agent.json"), "{\"again\":1}\n").has_value());
  EXPECT_EQ(readFile(at("Korvel/agent.json")).value_or(""), "{\"again\":1}\n");
  ASSERT_TRUE(removeFile(at("Korvel/agent.json")).has_value());
}

}  // namespace
}  // namespace korvel
