#include "base/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/path.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("korvel-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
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
  ASSERT_TRUE(writeFile(at("result.tmp"), "stale temporary").has_value());
  ASSERT_TRUE(replaceFile(at("result"), "second").has_value());
  EXPECT_EQ(readFile(at("result")).value_or(""), "second");
  EXPECT_FALSE(pathExists(at("result.tmp")));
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

}  // namespace
}  // namespace korvel
