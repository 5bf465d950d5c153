#include "instance_lock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/temp_dir_testing.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public testing::Test {
 protected:
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  ScopedTempDir temp_{"lock"};
  const fs::path dir_ = temp_.path() / "home";
};

TEST_F(InstanceLockTest, ASecondAgentOnTheSameStateFileIsRefusedUntilTheFirstEnds) {
  const std::string state = at("Korvel/agent.json");
  auto first = acquireInstanceLock(state);
  ASSERT_TRUE(first.has_value()) << first.error().message();

  auto second = acquireInstanceLock(state);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "another Korvel agent is running with state file " + state);
  EXPECT_TRUE(second.error().is(ErrorKind::held)) << "what the program recognises the refusal by";

  auto other = acquireInstanceLock(at("Korvel/other.json"));
  EXPECT_TRUE(other.has_value()) << "another state file is another agent";

  first->reset();
  auto third = acquireInstanceLock(state);
  EXPECT_TRUE(third.has_value()) << "the lock ends with its holder";
}

TEST_F(InstanceLockTest, TheSameFileByAnotherSpellingIsTheSameLock) {
  const fs::path previous = fs::current_path();
  fs::create_directories(dir_);
  fs::current_path(dir_);
  auto absolute = acquireInstanceLock(at("agent.json"));
  auto relative = acquireInstanceLock("agent.json");
  fs::current_path(previous);
  ASSERT_TRUE(absolute.has_value()) << absolute.error().message();
  EXPECT_FALSE(relative.has_value());
}

// A folder planted where the lock file belongs is in the way, and said so;
// it is not another agent.
TEST_F(InstanceLockTest, AFolderNamedLikeTheLockFileIsInTheWayNotAnotherAgent) {
  const std::string state = at("Korvel/agent.json");
  fs::create_directories(state + ".lock");
  auto lock = acquireInstanceLock(state);
  ASSERT_FALSE(lock.has_value()) << "a folder taken as a lock";
  EXPECT_TRUE(lock.error().is(ErrorKind::blocked));
  EXPECT_FALSE(lock.error().is(ErrorKind::held));
  EXPECT_EQ(lock.error().message(), "lock " + state + ".lock: a folder of that name is in the way");
}

TEST_F(InstanceLockTest, TheLockIsAFileBesideTheStateFile) {
  const std::string state = at("Korvel/agent.json");
  auto lock = acquireInstanceLock(state);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_TRUE(fs::is_regular_file(state + ".lock"));
  lock->reset();
  EXPECT_TRUE(fs::exists(state + ".lock")) << "the name stays; the open handle or flock is the lock";
}

}  // namespace
}  // namespace korvel
