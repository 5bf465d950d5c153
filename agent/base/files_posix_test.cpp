#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/files.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(FilesPosix, ModesApplyAtCreationOnly) {
  fs::path dir = fs::temp_directory_path() / "korvel-files-modes";
  fs::remove_all(dir);
  mode_t old = ::umask(0);
  ASSERT_TRUE(makeDirs((dir / "a" / "b").string()).has_value());
  EXPECT_EQ(modeOf((dir / "a").string()), 0700u);
  EXPECT_EQ(modeOf((dir / "a" / "b").string()), 0700u);
  std::string file = (dir / "a" / "b" / "data").string();
  ASSERT_TRUE(writeFile(file, "x").has_value());
  EXPECT_EQ(modeOf(file), 0600u);
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(writeFile(file, "y").has_value());
  EXPECT_EQ(modeOf(file), 0640u) << "an existing file keeps its permissions";
  auto exe = createFile((dir / "exe").string(), executableMode);
  ASSERT_TRUE(exe.has_value());
  (*exe)->close();
  EXPECT_EQ(modeOf((dir / "exe").string()), 0700u);
  ::umask(old);
  fs::remove_all(dir);
}

// A fresh file is never one that was there: a link at its name is removed
// (what it points to stays untouched), and a file left with loose
// permissions is replaced by a new one with the mode asked for.
TEST(FilesPosix, NewFilesAreNeverOldOnes) {
  fs::path dir = fs::temp_directory_path() / "korvel-files-new";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string victim = (dir / "victim").string();
  const std::string path = (dir / "agent.update").string();
  ASSERT_TRUE(writeFile(victim, "precious").has_value());
  struct Case {
    const char* what;
    std::function<void()> leave;
  } cases[] = {
      {"link to a file", [&] { fs::create_symlink(victim, path); }},
      {"dangling link", [&] { fs::create_symlink(dir / "nowhere", path); }},
      {"0666 file",
       [&] {
         ASSERT_TRUE(writeFile(path, "left over").has_value());
         ::chmod(path.c_str(), 0666);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.leave();
    auto file = createNewFile(path, executableMode);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_TRUE((*file)->write("new").has_value());
    ASSERT_TRUE((*file)->sync().has_value());
    ASSERT_TRUE((*file)->close().has_value());
    struct stat after{};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, 0700u);
    EXPECT_EQ(readFile(path).value_or(""), "new");
    EXPECT_EQ(readFile(victim).value_or(""), "precious");
    EXPECT_FALSE(pathExists((dir / "nowhere").string()));
    ASSERT_TRUE(removeFile(path).has_value());
  }
  fs::remove_all(dir);
}

TEST(FilesPosix, ReplacedFilesKeepTheirPermissions) {
  fs::path dir = fs::temp_directory_path() / "korvel-files-replace-modes";
  fs::remove_all(dir);
  ASSERT_TRUE(makeDirs(dir.string()).has_value());
  mode_t old = ::umask(0);
  std::string file = (dir / "agent.json").string();
  ASSERT_TRUE(replaceFile(file, "x").has_value());
  EXPECT_EQ(modeOf(file), 0600u) << "a new file gets the mode asked for";
  for (mode_t mode : {0640u, 0604u, 0400u}) {
    ::chmod(file.c_str(), mode);
    ASSERT_TRUE(replaceFile(file, "y").has_value());
    EXPECT_EQ(modeOf(file), mode) << "the replaced file's permissions are kept";
  }
  ::umask(old);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel
