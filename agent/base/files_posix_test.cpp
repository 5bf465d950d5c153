#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "base/files.h"
#include "base/log.h"
#include "base/temp_dir_testing.h"
#include "base/text.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(FilesPosix, ModesApplyAtCreationOnly) {
  ScopedTempDir temp("files-modes");
  const fs::path& dir = temp.path();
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
}

// A fresh file is never one that was there: a link at its name is removed
// (what it points to stays untouched), and a file left with loose
// permissions is replaced by a new one with the mode asked for.
TEST(FilesPosix, NewFilesAreNeverOldOnes) {
  ScopedTempDir temp("files-new");
  const fs::path& dir = temp.path();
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
}

TEST(FilesPosix, ReplacedFilesKeepTheirPermissions) {
  ScopedTempDir temp("files-replace-modes");
  const fs::path& dir = temp.path();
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
}

// A link at the path is replaced by a plain file with the mode asked for:
// what it points to keeps its content and mode, and lends the new file
// neither.
TEST(FilesPosix, ReplaceNeverWritesThroughALink) {
  ScopedTempDir temp("files-replace-link");
  const fs::path& dir = temp.path();
  ASSERT_TRUE(makeDirs(dir.string()).has_value());
  mode_t old = ::umask(0);
  const std::string victim = (dir / "victim").string();
  const std::string path = (dir / "pairing-code.txt").string();
  ASSERT_TRUE(writeFile(victim, "precious", 0644).has_value());
  fs::create_symlink(victim, path);
  ASSERT_TRUE(replaceFile(path, "CODE\n", dataFileMode).has_value());
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(path).value_or(""), "CODE\n");
  EXPECT_EQ(readFile(victim).value_or(""), "precious");
  EXPECT_EQ(modeOf(victim), 0644u);
  ::umask(old);
}

// A folder that refuses new files (a state file kept writable in a folder
// the agent may not create files in): the file is rewritten in place and a
// line says so. A file that is missing, or a refusal of another kind, is
// still an error.
TEST(FilesPosix, AFolderThatRefusesNewFilesGetsTheFileRewrittenInPlace) {
  ScopedTempDir temp("files-in-place");
  const fs::path& dir = temp.path();
  ASSERT_TRUE(makeDirs(dir.string()).has_value());
  const std::string path = (dir / "agent.json").string();
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line.substr(20)); });
  struct Case {
    const char* what;
    int code;
    bool exists;
    bool rewritten;
  } cases[] = {
      {"access denied", EACCES, true, true},
      {"not permitted", EPERM, true, true},
      {"no file to rewrite", EACCES, false, false},
      {"read-only file system", EROFS, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    (void)removeFile(path);
    if (c.exists) {
      ASSERT_TRUE(writeFile(path, "a longer old content").has_value());
      ::chmod(path.c_str(), 0640);
    }
    setFileStepSeam([&](std::string_view step, const std::string&) { return step == "create" ? c.code : 0; });
    auto replaced = replaceFile(path, "new");
    setFileStepSeam(nullptr);
    if (c.rewritten) {
      ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
      EXPECT_EQ(readFile(path).value_or(""), "new");
      EXPECT_EQ(modeOf(path), 0640u);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0],
                "Cannot create a file beside " + path + " (" + errnoText(c.code) + "); rewriting it in place\n");
    } else {
      ASSERT_FALSE(replaced.has_value());
      EXPECT_EQ(replaced.error().message(), "open " + path + ": " + errnoText(c.code));
      EXPECT_EQ(readFile(path).value_or("<none>"), c.exists ? "a longer old content" : "<none>");
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), c.exists ? 1 : 0);
  }
  // The real thing, where the folder's mode binds the test (not as root).
  if (::geteuid() != 0) {
    lines.clear();
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    auto replaced = replaceFile(path, "real");
    ::chmod(dir.c_str(), 0700);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
    EXPECT_EQ(readFile(path).value_or(""), "real");
    EXPECT_EQ(lines.size(), 1u);
  }
  setLogSink(nullptr);
}

// A file renamed through what holds it open lands in place only while its
// name still leads to it: one slipped in under that name between a check
// and the rename is never moved in its place.
TEST(FilesPosix, RenameThroughTheOpenFileMovesOnlyThatFile) {
  ScopedTempDir temp("files-rename-open");
  const std::string fresh = temp.at("agent.new");
  const std::string target = temp.at("agent");
  ASSERT_TRUE(writeFile(target, "old").has_value());

  auto file = createNewFile(fresh, executableMode);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE((*file)->write("checked").has_value());
  bool passing = true;
  ASSERT_TRUE((*file)->renameTo(target, passing).has_value());
  EXPECT_FALSE(passing);
  EXPECT_EQ(readFile(target).value_or(""), "checked");
  EXPECT_FALSE(pathExists(fresh));

  // Another file put under the name while it is open.
  ASSERT_TRUE(writeFile(target, "old").has_value());
  file = createNewFile(fresh, executableMode);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE((*file)->write("checked").has_value());
  ASSERT_EQ(::rename(fresh.c_str(), temp.at("moved").c_str()), 0);
  ASSERT_TRUE(writeFile(fresh, "slipped in").has_value());
  auto renamed = (*file)->renameTo(target, passing);
  ASSERT_FALSE(renamed.has_value());
  EXPECT_NE(renamed.error().message().find("no longer leads to the file"), std::string::npos);
  EXPECT_EQ(readFile(target).value_or(""), "old");
  EXPECT_EQ(readFile(fresh).value_or(""), "slipped in");

  // Only within its folder.
  ASSERT_TRUE(makeDirs(temp.at("other")).has_value());
  file = createNewFile(temp.at("third"), executableMode);
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE((*file)->renameTo(temp.at("other") + "/agent", passing).has_value());
  EXPECT_TRUE(pathExists(temp.at("third")));
}

}  // namespace
}  // namespace korvel
