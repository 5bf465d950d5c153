#include "update/update_result.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/files.h"
#include "base/temp_dir_testing.h"

namespace korvel {
namespace {

// What the helper keeps is what the agent reads back, in the form deployed
// agents read, and stays until the agent removes it once delivered.
TEST(UpdateResultTest, WhatTheHelperKeepsTheAgentReadsBack) {
  ScopedTempDir dir("update-result");
  const std::string state = dir.at("agent.json");
  EXPECT_EQ(updateResultPath(state), state + ".update-result");
  EXPECT_EQ(readKeptUpdateResult(state), std::nullopt);

  const std::string error = "update rolled back: new version exited with status 3 (\"x\")";
  ASSERT_TRUE(keepFailedUpdateResult(state, "cmd-7", error).has_value());
  EXPECT_EQ(
      readFile(updateResultPath(state)).value_or(""),
      R"j({"id":"cmd-7","status":"failed","error":"update rolled back: new version exited with status 3 (\"x\")"})j");
  EXPECT_EQ(readKeptUpdateResult(state), (CommandResult{"cmd-7", "failed", error}));
  EXPECT_TRUE(pathExists(updateResultPath(state)));
}

// A file that holds no result is removed instead of being read again at
// every start.
TEST(UpdateResultTest, AFileThatHoldsNoResultIsRemoved) {
  ScopedTempDir dir("update-result");
  const std::string state = dir.at("agent.json");
  for (const std::string text : {"", "not json", "[1]", "{\"id\":5}"}) {
    ASSERT_TRUE(writeFile(updateResultPath(state), text, 0600).has_value());
    EXPECT_EQ(readKeptUpdateResult(state), std::nullopt) << text;
    EXPECT_FALSE(pathExists(updateResultPath(state))) << text;
  }
}

}  // namespace
}  // namespace korvel
