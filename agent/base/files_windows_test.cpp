#include <gtest/gtest.h>

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/acl_windows.h"
#include "base/acl_windows_testing.h"
#include "base/files.h"
#include "base/log.h"
#include "base/temp_dir_testing.h"
#include "base/unicode_windows.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

class FilesWindowsTest : public testing::Test {
 protected:
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  ScopedTempDir temp_{"acl"};
  const fs::path dir_ = temp_.path() / "home";
};

PSECURITY_DESCRIPTOR descriptorFrom(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  return descriptor;
}

TEST(PrivateSecurity, OnlySystemAdministratorsAndTheOwner) {
  auto sid = currentUserSid();
  ASSERT_TRUE(sid.has_value()) << sid.error().message();
  EXPECT_TRUE(sid->starts_with(L"S-1-5-")) << toUtf8(*sid);
  EXPECT_EQ(privateDescriptorText(L"S-1-5-21-1-2-3-1001"),
            L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)");

  auto security = PrivateSecurity::create();
  ASSERT_TRUE(security.has_value()) << security.error().message();
  auto* descriptor = (*security)->attributes()->lpSecurityDescriptor;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from the parent folder";
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);
  EXPECT_EQ(dacl->AceCount, 3);
  EXPECT_FALSE(grantsReadToOthers(dacl));
}

TEST(PrivateSecurity, WhoElseMayReadAFolder) {
  struct Case {
    const wchar_t* sddl;
    bool open;
  };
  const Case cases[] = {
      {L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},
      {L"D:(A;OICI;FA;;;SY)(A;OICI;FR;;;BU)", true},    // Users (ProgramData's default)
      {L"D:(A;OICI;0x1200a9;;;AU)", true},              // Authenticated Users, read and execute
      {L"D:(A;;GA;;;WD)", true},                        // Everyone, generic all
      {L"D:(A;OICIIO;GR;;;BU)", true},                  // passed on to the files inside only
      {L"D:(A;OICI;0x100004;;;BU)", false},             // Users may only add subfolders (C:\ root)
      {L"D:(D;OICI;FR;;;WD)(A;OICI;FA;;;SY)", false},   // a deny entry grants nothing
      {L"D:(A;OICI;FA;;;S-1-5-21-1-2-3-1001)", false},  // another single account
  };
  for (const Case& c : cases) {
    PSECURITY_DESCRIPTOR descriptor = descriptorFrom(c.sddl);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    EXPECT_EQ(grantsReadToOthers(dacl), c.open) << toUtf8(c.sddl);
    LocalFree(descriptor);
  }
  EXPECT_TRUE(grantsReadToOthers(nullptr)) << "a null DACL lets everyone in";
}

// Whether folders under `parent` keep the DACL they are created with. Wine
// keeps none on a file system without extended attributes and shows one
// made up from the Unix mode bits instead.
bool aclsKept(const std::string& parent) {
  const std::string probe = parent + "\\acl-probe";
  PSECURITY_DESCRIPTOR descriptor = descriptorFrom(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BG)");
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  bool created = CreateDirectoryW(toUtf16(probe)->c_str(), &attributes);
  LocalFree(descriptor);
  bool kept = created && daclText(probe).find(L";;;BG)") != std::wstring::npos;
  RemoveDirectoryW(toUtf16(probe)->c_str());
  return kept;
}

// Wine enforces no ACL; where it keeps them the DACL is read back, else only
// the descriptor the files are created with is checked (above).
TEST_F(FilesWindowsTest, CreatedFoldersAndFilesGetThePrivateDacl) {
  ASSERT_TRUE(makeDirs(at("state/Korvel")).has_value());
  ASSERT_TRUE(writeFile(at("state/Korvel/agent.json"), "{}\n").has_value());
  auto log = openForAppend(at("state/Korvel/agent.log"), dataFileMode);
  ASSERT_TRUE(log.has_value());
  (void)(*log)->close();
  if (!aclsKept(dir_.string())) GTEST_SKIP() << "this file system keeps no ACL (Wine without xattrs)";
  for (const char* name : {"state", "state/Korvel", "state/Korvel/agent.json", "state/Korvel/agent.log"}) {
    std::wstring text = daclText(at(name));
    EXPECT_TRUE(text.starts_with(L"D:P")) << name << ": " << toUtf8(text);
    EXPECT_NE(text.find(L";;;SY)"), std::wstring::npos) << name << ": " << toUtf8(text);
    EXPECT_NE(text.find(L";;;BA)"), std::wstring::npos) << name << ": " << toUtf8(text);
    EXPECT_EQ(text.find(L";;;BU)"), std::wstring::npos) << name << ": " << toUtf8(text);
    EXPECT_EQ(text.find(L";;;WD)"), std::wstring::npos) << name << ": " << toUtf8(text);
  }
  EXPECT_EQ(folderAccessWarning(at("state/Korvel")), std::nullopt);
}

TEST_F(FilesWindowsTest, AnExistingOpenFolderIsKeptWithAWarning) {
  fs::create_directories(dir_);
  if (!aclsKept(dir_.string())) GTEST_SKIP() << "this file system keeps no ACL (Wine without xattrs)";
  PSECURITY_DESCRIPTOR descriptor = descriptorFrom(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)");
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  ASSERT_TRUE(CreateDirectoryW(toUtf16(at("open"))->c_str(), &attributes));
  LocalFree(descriptor);

  const std::wstring before = daclText(at("open"));
  ASSERT_TRUE(makeDirs(at("open")).has_value());
  EXPECT_EQ(daclText(at("open")), before) << "an existing folder keeps its ACL";
  auto warning = folderAccessWarning(at("open"));
  ASSERT_TRUE(warning.has_value());
  EXPECT_NE(warning->find(at("open")), std::string::npos) << *warning;
  EXPECT_EQ(folderAccessWarning(at("missing")), std::nullopt);
}

// A replaced file keeps the protected DACL of the one it replaces (the new
// file is renamed over it, not written into it), and a pairing file new to
// the folder gets the private one.
TEST_F(FilesWindowsTest, AReplacedFileKeepsItsProtectedDacl) {
  ASSERT_TRUE(makeDirs(at("state")).has_value());
  if (!aclsKept(dir_.string())) GTEST_SKIP() << "this file system keeps no ACL (Wine without xattrs)";
  const std::string path = at("state/agent.json");
  PSECURITY_DESCRIPTOR descriptor = descriptorFrom(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BG)");
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE h =
      CreateFileW(toUtf16(path)->c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(descriptor);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  const std::wstring before = daclText(path);
  ASSERT_TRUE(replaceFile(path, "new").has_value());
  EXPECT_EQ(daclText(path), before);
  ASSERT_TRUE(replaceFile(at("state/pairing-code.txt"), "CODE\n").has_value());
  EXPECT_TRUE(daclText(at("state/pairing-code.txt")).starts_with(L"D:P"));
}

// A folder that refuses new files but holds the file: the file is rewritten
// in place with a line saying so; without a file the refusal stands.
TEST_F(FilesWindowsTest, AFolderThatRefusesNewFilesGetsTheFileRewrittenInPlace) {
  ASSERT_TRUE(makeDirs(dir_.string()).has_value());
  const std::string path = at("agent.json");
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line.substr(20)); });
  setFileStepSeam([](std::string_view step, const std::string&) {
    return step == "create" ? static_cast<int>(ERROR_ACCESS_DENIED) : 0;
  });
  auto missing = replaceFile(path, "new");
  ASSERT_TRUE(writeFile(path, "a longer old content").has_value());
  auto replaced = replaceFile(path, "new");
  setFileStepSeam(nullptr);
  setLogSink(nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + path + ": " + windowsErrorText(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_EQ(readFile(path).value_or(""), "new");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Cannot create a file beside " + path + " (" + windowsErrorText(ERROR_ACCESS_DENIED) +
                          "); rewriting it in place\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A folder or a read-only file planted at a file's name is in the way and
// said so, not a bare "access is denied" after a second of retried renames;
// nothing is left beside it.
TEST_F(FilesWindowsTest, WhatIsInTheWayOfAReplacedFileIsSaidSo) {
  ASSERT_TRUE(makeDirs(dir_.string()).has_value());
  const std::string folder = at("agent.json"), readOnly = at("pairing-code.txt");
  fs::create_directories(folder);
  ASSERT_TRUE(writeFile(readOnly, "OLD\n").has_value());
  ASSERT_TRUE(SetFileAttributesW(toUtf16(readOnly)->c_str(), FILE_ATTRIBUTE_READONLY));
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {folder, "replace " + folder + ": a folder of that name is in the way"},
      {readOnly, "replace " + readOnly + ": a read-only file of that name is in the way"},
  };
  for (const Case& c : cases) {
    auto replaced = replaceFile(c.path, "new");
    ASSERT_FALSE(replaced.has_value()) << c.path;
    EXPECT_EQ(replaced.error().message(), c.want);
    EXPECT_TRUE(replaced.error().is(ErrorKind::blocked));
  }
  EXPECT_EQ(readFile(readOnly).value_or(""), "OLD\n");
  SetFileAttributesW(toUtf16(readOnly)->c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

// System messages come without their trailing line break, starting in lower
// case (they follow "operation subject: "), and never with a raw insert.
TEST(WindowsErrorText, ReadsAsPartOfALine) {
  for (DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_BAD_EXE_FORMAT}, DWORD{ERROR_ACCESS_DENIED}}) {
    const std::string text = windowsErrorText(code);
    SCOPED_TRACE(std::to_string(code) + ": " + text);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('%'), std::string::npos);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_FALSE(text[0] >= 'A' && text[0] <= 'Z');
  }
  EXPECT_EQ(windowsErrorText(0x2FFFFFFF), "windows error 805306367");
}

}  // namespace
}  // namespace korvel
