#include "update/update_progress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/files.h"
#include "base/temp_dir_testing.h"

namespace korvel {
namespace {

// What one build records, any later start reads back whole.
TEST(UpdateProgressTest, WhatIsWrittenIsReadBack) {
  ScopedTempDir dir("update-progress");
  const std::string target = dir.at("korvel-agent");
  EXPECT_EQ(updateProgressPath(target), target + ".update-progress");
  EXPECT_EQ(readUpdateProgress(target), std::nullopt);

  for (UpdateStep step : {UpdateStep::staged, UpdateStep::swapped, UpdateStep::watching, UpdateStep::done}) {
    const UpdateProgress progress{step,  "cmd-1",           dir.at("agent.json"), "ab12", target + ".previous",
                                  4242,  987654321012345LL, 1781000000,           135,    step == UpdateStep::watching,
                                  "cd34"};
    ASSERT_TRUE(writeUpdateProgress(target, progress).has_value());
    EXPECT_EQ(readUpdateProgress(target), progress) << updateStepName(step);
  }
}

// A file that cannot be read as a record (torn, planted, from a later build
// with a step this one does not know) means no update in progress, and is
// removed so it is not met again at every start.
TEST(UpdateProgressTest, AFileThatHoldsNoRecordMeansNoUpdate) {
  ScopedTempDir dir("update-progress");
  const std::string target = dir.at("korvel-agent");
  for (const std::string text : {"", "not json", "[1]", "{\"step\":\"staged\"", "{\"step\":\"staged\",\"state\":\"\"}",
                                 "{\"step\":\"later\",\"state\":\"/s\"}", "{\"step\":5,\"state\":\"/s\"}"}) {
    ASSERT_TRUE(writeFile(updateProgressPath(target), text).has_value());
    EXPECT_EQ(readUpdateProgress(target), std::nullopt) << text;
    EXPECT_FALSE(pathExists(updateProgressPath(target))) << text;
  }
  // Members it does not know are a later build's additions.
  ASSERT_TRUE(writeFile(updateProgressPath(target), R"({"step":"swapped","state":"/s","later":[1,2]})").has_value());
  auto read = readUpdateProgress(target);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->step, UpdateStep::swapped);
}

TEST(UpdateProgressTest, StartActionFollowsTheOwnerAndTheRunningBuild) {
  struct Case {
    UpdateStep step;
    bool resumed, ownerAlive, runningNewBuild;
    StartAction action;
  } cases[] = {
      // A live helper goes on, whatever the step.
      {UpdateStep::staged, false, true, false, StartAction::helperAtWork},
      {UpdateStep::watching, false, true, true, StartAction::helperAtWork},
      // The helper is gone: the executable that starts tells whether the swap happened.
      {UpdateStep::staged, false, false, false, StartAction::abandon},
      {UpdateStep::staged, false, false, true, StartAction::finishWatch},
      {UpdateStep::swapped, false, false, true, StartAction::finishWatch},
      {UpdateStep::watching, false, false, true, StartAction::finishWatch},
      {UpdateStep::watching, false, false, false, StartAction::abandon},
      // A start of the new build already had the watch and never reported healthy.
      {UpdateStep::watching, true, false, true, StartAction::undo},
      // Done is done, whoever runs.
      {UpdateStep::done, false, true, true, StartAction::none},
      {UpdateStep::done, true, false, false, StartAction::none},
  };
  for (const Case& c : cases) {
    UpdateProgress progress;
    progress.step = c.step;
    progress.resumed = c.resumed;
    EXPECT_EQ(startActionFor(progress, c.ownerAlive, c.runningNewBuild), c.action)
        << updateStepName(c.step) << " resumed " << c.resumed << " alive " << c.ownerAlive << " new "
        << c.runningNewBuild;
  }
}

}  // namespace
}  // namespace korvel
