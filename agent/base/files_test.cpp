#include "base/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/temp_dir_testing.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::Test {
 protected:
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  ScopedTempDir temp_{"files"};
  const fs::path dir_ = temp_.path() / "home";
};

TEST_F(FilesTest, WriteReadRewriteInPlace) {
  ASSERT_TRUE(makeDirs(at("a/b")).has_value());
  ASSERT_TRUE(writeFile(at("a/b/f.txt"), "a longer first content\n").has_value());
  ASSERT_TRUE(writeFile(at("a/b/f.txt"), "short\n").has_value());
  auto content = readFile(at("a/b/f.txt"));
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, "short\n");
  EXPECT_TRUE(makeDirs(at("a/b")).has_value()) << "an existing folder is fine";
}

TEST_F(FilesTest, MissingFilesAreRecognisedAndRemovingThemSucceeds) {
  for (const std::string& path : {at("nope.json"), at("no/folder/nope.json")}) {
    auto content = readFile(path);
    ASSERT_FALSE(content.has_value());
    EXPECT_TRUE(content.error().is(ErrorKind::notFound)) << content.error().message();
    EXPECT_NE(content.error().message().find("nope.json"), std::string::npos);
    EXPECT_TRUE(removeFile(path).has_value());
  }
}

TEST_F(FilesTest, ErrorsOtherThanMissingAreNotNotFound) {
  ASSERT_TRUE(makeDirs(at("folder")).has_value());
  auto content = readFile(at("folder"));
  if (content.has_value()) GTEST_SKIP() << "this platform reads folders";
  EXPECT_FALSE(content.error().is(ErrorKind::notFound));
  EXPECT_FALSE(writeFile(at("folder"), "x").has_value());
  ASSERT_TRUE(writeFile(at("plain"), "x").has_value());
  EXPECT_FALSE(makeDirs(at("plain/sub")).has_value()) << "a file stands in the way";
}

// A replaced file holds the old content or the new, and no temporary file
// stays behind.
TEST_F(FilesTest, ReplaceFileSwapsWholeContent) {
  ASSERT_TRUE(makeDirs(dir_.string()).has_value());
  ASSERT_TRUE(replaceFile(at("result"), "first").has_value());
  EXPECT_EQ(readFile(at("result")).value_or(""), "first");
  ASSERT_TRUE(replaceFile(at("result"), "second").has_value());
  EXPECT_EQ(readFile(at("result")).value_or(""), "second");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"result"}) << "no temporary file stays behind";
  auto missingFolder = replaceFile(at("no-such-folder/result"), "x");
  ASSERT_FALSE(missingFolder.has_value());
  EXPECT_TRUE(missingFolder.error().is(ErrorKind::notFound)) << missingFolder.error().message();
}

TEST_F(FilesTest, RenameReplacesAndStreamsCopy) {
  ASSERT_TRUE(makeDirs(dir_.string()).has_value());
  ASSERT_TRUE(writeFile(at("from"), "new").has_value());
  ASSERT_TRUE(writeFile(at("to"), "old").has_value());
  ASSERT_TRUE(renameFile(at("from"), at("to")).has_value());
  EXPECT_EQ(readFile(at("to")).value(), "new");
  EXPECT_FALSE(pathExists(at("from")));
  auto missing = renameFile(at("from"), at("to"));
  EXPECT_FALSE(missing.has_value());

  auto out = createFile(at("stream"), executableMode);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE((*out)->write("abc").has_value());
  ASSERT_TRUE((*out)->write("def").has_value());
  ASSERT_TRUE((*out)->close().has_value());
  auto in = openFile(at("stream"));
  ASSERT_TRUE(in.has_value());
  char buffer[4];
  std::string got;
  for (;;) {
    auto n = (*in)->read(buffer, sizeof buffer);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, "abcdef");
}

// A reader, or the next start after a crash, sees the old content or the
// new one, never a file cut short; nothing is left beside the file.
TEST_F(FilesTest, ReplaceNeverShowsAPartialFile) {
  ASSERT_TRUE(makeDirs(dir_.string()).has_value());
  const std::string path = at("agent.json");
  const std::string contents[] = {std::string(20000, 'a'), std::string(3, 'b')};
  ASSERT_TRUE(replaceFile(path, contents[0]).has_value());
  std::atomic<bool> done{false};
  std::vector<std::string> torn;
  std::thread reader([&] {
    while (!done) {
      auto got = readFile(path);
      // A read that meets the rename may fail to open on some systems;
      // what it reads must be whole.
      if (got && *got != contents[0] && *got != contents[1]) torn.push_back(got->substr(0, 16));
      // Windows cannot replace a file while it is open: the reader leaves
      // it closed for a moment between reads, as every real reader does.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 400; ++i) {
    auto replaced = replaceFile(path, contents[i % 2]);
    EXPECT_TRUE(replaced.has_value()) << replaced.error().message();
    if (!replaced) break;
  }
  done = true;
  reader.join();
  EXPECT_TRUE(torn.empty()) << torn.size() << " reads saw a partial file, first " << torn.front();
  EXPECT_EQ(readFile(path).value(), contents[1]);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a temporary file is left";
}

TEST_F(FilesTest, AFailedReplaceKeepsTheOldFileAndLeavesNothingBehind) {
  ASSERT_TRUE(makeDirs(at("folder.json")).has_value());
  auto replaced = replaceFile(at("folder.json"), "new");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_NE(replaced.error().message().find("folder.json"), std::string::npos) << replaced.error().message();
  EXPECT_TRUE(fs::is_directory(at("folder.json")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a temporary file is left";

  auto missing = replaceFile(at("no/such/folder/f"), "new");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::notFound)) << missing.error().message();
  EXPECT_NE(missing.error().message().find("no/such/folder/f"), std::string::npos) << missing.error().message();
}

// Records the steps of replaceFile and fails the one named `failing` with
// `code` (a system error code).
class StepRecorder {
 public:
  explicit StepRecorder(std::string failing = {}, int code = 0) : failing_(std::move(failing)), code_(code) {
    setFileStepSeam([this](std::string_view step, const std::string&) {
      steps_.emplace_back(step);
      return step == failing_ ? code_ : 0;
    });
  }
  ~StepRecorder() { setFileStepSeam(nullptr); }
  StepRecorder(const StepRecorder&) = delete;
  StepRecorder& operator=(const StepRecorder&) = delete;
  const std::vector<std::string>& steps() const { return steps_; }

 private:
  std::string failing_;
  int code_;
  std::vector<std::string> steps_;
};

// The new content reaches the disk before the rename makes it the file's,
// and the rename reaches the disk after it (through the folder on POSIX,
// written through on Windows).
TEST_F(FilesTest, ReplaceFlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
  ASSERT_TRUE(makeDirs(dir_.string()).has_value());
  StepRecorder recorder;
  ASSERT_TRUE(replaceFile(at("agent.json"), "new").has_value());
  const std::vector<std::string> posix = {"create", "sync file", "rename", "sync folder"};
  const std::vector<std::string> windows = {"create", "sync file", "rename"};
  EXPECT_TRUE(recorder.steps() == posix || recorder.steps() == windows) << testing::PrintToString(recorder.steps());
}

// A step that fails stops the replace there: the old file stays whole, the
// later steps are not taken, nothing is left beside it.
TEST_F(FilesTest, AFailedFlushOrRenameKeepsTheOldFile) {
  ASSERT_TRUE(makeDirs(dir_.string()).has_value());
  const std::string path = at("agent.json");
  ASSERT_TRUE(replaceFile(path, "old").has_value());
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"sync file", {"create", "sync file"}},
      {"rename", {"create", "sync file", "rename"}},
  };
  for (const auto& [failing, taken] : cases) {
    SCOPED_TRACE(failing);
    // ENOENT on POSIX, ERROR_FILE_NOT_FOUND on Windows: a failure on both,
    // and not one the rename waits out.
    StepRecorder recorder(failing, 2);
    auto replaced = replaceFile(path, "new");
    ASSERT_FALSE(replaced.has_value());
    EXPECT_NE(replaced.error().message().find("agent.json"), std::string::npos) << replaced.error().message();
    EXPECT_EQ(recorder.steps(), taken);
    EXPECT_EQ(readFile(path).value_or(""), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a temporary file is left";
  }
}

// What a crash between the write and the rename left beside a file is
// removed; nothing else is, however alike its name.
TEST_F(FilesTest, LeftoverTempFilesAreRemovedAndNothingElse) {
  ASSERT_TRUE(makeDirs(at("state")).has_value());
  const std::string leftovers[] = {"agent.json.tmp-4242-0", "agent.json.tmp-1-17", "agent.json.tmp-999999-123456"};
  const std::string kept[] = {
      "agent.json",           "agent.json.lock",     "agent.json.tmp-",          "agent.json.tmp-12",
      "agent.json.tmp-1-",    "agent.json.tmp--1",   "agent.json.tmp-1-2x",      "agent.json.tmp-a-1",
      "xagent.json.tmp-1-2",  "agent.jsonx.tmp-1-2", "pairing-code.txt.tmp-1-2", "agent.json.tmp-1-2.bak",
      "agent.json.tmp-1-2-3",
  };
  for (const auto& name : leftovers) ASSERT_TRUE(writeFile(at("state/" + name), "{\"deviceToken\":\"t\"}").has_value());
  for (const auto& name : kept) ASSERT_TRUE(writeFile(at("state/" + name), "x").has_value());
  ASSERT_TRUE(removeLeftoverTempFiles(at("state/agent.json")).has_value());
  for (const auto& name : leftovers) EXPECT_FALSE(pathExists(at("state/" + name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(pathExists(at("state/" + name))) << name;
  EXPECT_TRUE(removeLeftoverTempFiles(at("missing/agent.json")).has_value()) << "a missing folder holds nothing";
}

}  // namespace
}  // namespace korvel
