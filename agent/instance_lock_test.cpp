#include "instance_lock.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace korvel {
namespace {

namespace fs = std::filesystem;

class InstanceLockTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("korvel-lock-" + std::to_string(testing::UnitTest::GetInstance()->random_seed()) +
                                     "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(InstanceLockTest, ASecondAgentOnTheSameStateFileIsRefusedUntilTheFirstEnds) {
  const std::string state = at("Korvel/agent.json");
  auto first = acquireInstanceLock(state);
  ASSERT_TRUE(first.has_value()) << first.error().message();

  auto second = acquireInstanceLock(state);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "another Korvel agent is running with state file " + state);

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

TEST(InstanceMutexName, GlobalAndIndependentOfLetterCase) {
  const std::string name = instanceMutexName("C:\\ProgramData\\Korvel\\agent.json");
  EXPECT_TRUE(name.starts_with("Global\\KorvelAgent-")) << name;
  EXPECT_EQ(name.size(), std::string("Global\\KorvelAgent-").size() + 16);
  EXPECT_EQ(name.find('\\', 7), std::string::npos) << "only the namespace's backslash";
  EXPECT_EQ(name, instanceMutexName("c:\\programdata\\KORVEL\\Agent.json"));
  EXPECT_NE(name, instanceMutexName("C:\\ProgramData\\Korvel\\agent2.json"));
  EXPECT_NE(name, instanceMutexName("D:\\ProgramData\\Korvel\\agent.json"));
}

}  // namespace
}  // namespace korvel
