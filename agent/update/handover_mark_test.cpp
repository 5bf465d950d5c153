#include "update/handover_mark.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/temp_dir_testing.h"

namespace korvel {
namespace {

using Names = std::vector<std::string>;

TEST(ParseHandOverMark, ReadsVersionAndOptions) {
  struct Case {
    std::string text;
    std::optional<HandOverMark> mark;
  };
  const std::vector<Case> cases = {
      {"1;options=api,name", HandOverMark{1, {"api", "name"}}},
      {std::string("1;options=api,update-grace") + '\0' + "garbage after", HandOverMark{1, {"api", "update-grace"}}},
      {"2;options=api;later=fields", HandOverMark{2, {"api"}}},
      {"12;options=a1", HandOverMark{12, {"a1"}}},
      {"", std::nullopt},
      {"0;options=api", std::nullopt},
      {"1234567;options=api", std::nullopt},
      {"x;options=api", std::nullopt},
      {"1;option=api", std::nullopt},
      {"1;options=", std::nullopt},
      {"1;options=api,", std::nullopt},
      {"1;options=,api", std::nullopt},
      {"1;options=Api", std::nullopt},
      {"1;options=api name", std::nullopt},
      {std::string("1;options=a") + '\0', HandOverMark{1, {"a"}}},
      {'\0' + std::string("1;options=api"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseHandOverMark(c.text), c.mark) << c.text;
  }
}

// The helper reads the mark from the bytes of a file the size of an
// executable: wherever it lies, past prefixes that lead to no mark.
TEST(ReadHandOverMark, FindsTheFirstWellFormedMark) {
  ScopedTempDir dir("mark");
  const std::string mark = std::string(handOverMarkPrefix) + "1;options=api,name";
  const std::string bare = std::string(handOverMarkPrefix) + std::string(1, '\0');
  const size_t chunk = size_t{64} * 1024;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<HandOverMark> found;
  };
  const std::optional<HandOverMark> marked = HandOverMark{1, {"api", "name"}};
  const std::vector<Case> cases = {
      {"none", std::string(3 * chunk, 'x'), std::nullopt},
      {"empty file", "", std::nullopt},
      {"at the start", mark + std::string(1, '\0') + std::string(chunk, 'x'), marked},
      {"at the end, no NUL after it", std::string(2 * chunk, 'x') + mark, marked},
      {"across a chunk boundary", std::string(chunk - 10, 'x') + mark + std::string(1, '\0') + "tail", marked},
      {"prefix across a boundary", std::string(chunk - 5, 'x') + mark + std::string(1, '\0'), marked},
      {"after a bare prefix", bare + std::string(chunk, 'x') + mark + std::string(1, '\0'), marked},
      {"only a bare prefix", std::string(chunk, 'x') + bare, std::nullopt},
      {"prefix then a very long text", std::string(handOverMarkPrefix) + "1;options=" + std::string(5000, 'a'),
       std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string path = dir.at("agent");
    ASSERT_TRUE(writeFile(path, c.bytes, executableMode).has_value());
    auto read = readHandOverMark(path);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message();
    EXPECT_EQ(*read, c.found) << c.name;
  }
  EXPECT_FALSE(readHandOverMark(dir.at("missing")).has_value());
}

TEST(KeepKnownOptions, LeavesOutWhatTheBuildDoesNotTake) {
  const Names legacy = unmarkedBuild().options;
  struct Case {
    Names arguments;
    Names kept;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"-api", "https://a", "-name", "web"}, {"-api", "https://a", "-name", "web"}},
      {{"-update-grace", "2s", "-api", "https://a"}, {"-api", "https://a"}},
      {{"--update-grace=2s", "-interval=30s"}, {"-interval=30s"}},
      {{"-api", "-update-grace", "-state", "s"}, {"-api", "-update-grace", "-state", "s"}},  // a value
      {{"-update-health", "/x", "-state", "s", "rest", "-update-grace", "1s"},
       {"-state", "s", "rest", "-update-grace", "1s"}},
      {{"-name", "web", "--", "-update-grace"}, {"-name", "web", "--", "-update-grace"}},
      {{"-api", "https://a", "-", "x"}, {"-api", "https://a", "-", "x"}},
      {{"-update-id"}, {}},
      {{"-name"}, {"-name"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keepKnownOptions(c.arguments, legacy), c.kept) << testing::PrintToString(c.arguments);
  }
  EXPECT_EQ(keepKnownOptions({"-update-grace", "2s"}, {"update-grace"}), (Names{"-update-grace", "2s"}));
}

}  // namespace
}  // namespace korvel
