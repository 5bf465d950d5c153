/*
 * Checks the parts of the identity store that depend on POSIX: the default path taken from the
 * environment, the permission bits of what a save creates or replaces, and state files reached
 * through symbolic links. The environment and the umask belong to the whole process, so ScopedEnv
 * and the IdentityModesTest fixture change them for a limited time and put them back. The mode
 * tests save through the real file system and then read the bits with stat.
 */
#include "controlplane/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "base/temp_dir_testing.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    // Only the first set of a name records the old value; a second would otherwise save the test's
    // own value as the one to restore.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // Copied into a string, because the pointer from getenv may stop being valid once setenv
      // changes the variable.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // An empty optional means the variable was unset before, which is restored by unsetting it and
  // not by setting it to "".
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(IdentityPosixTest, DefaultPathFollowsTheXdgConfigurationHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  };
  // XDG_CONFIG_HOME counts only when it starts with '/': the relative and the empty value both
  // fall through to HOME. With HOME empty or unset too, the bare file name remains.
  const Case cases[] = {
      {"/xdg/config", "/home/ann", "/xdg/config/Korvel/agent.json"},
      {"/xdg//config/", "/home/ann", "/xdg/config/Korvel/agent.json"},
      {"relative/config", "/home/ann", "/home/ann/.config/Korvel/agent.json"},
      {"", "/home/ann", "/home/ann/.config/Korvel/agent.json"},
      {nullptr, "/home/ann/", "/home/ann/.config/Korvel/agent.json"},
      {nullptr, "", "korvel-agent.json"},
      {nullptr, nullptr, "korvel-agent.json"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each row's variables are restored before the next row
    // begins.
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(defaultStatePath(), c.want) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

// Follows links, as stat does, and masks off the file type so that only permission and special
// bits are compared.
unsigned modeOf(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class IdentityModesTest : public testing::Test {
 protected:
  // Under 022 a folder asked for as 0777 would become 0755 and a file asked for as 0666 would
  // become 0644. The 0700 and 0600 expected below must therefore come from the store and not from
  // a strict umask.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }
  ScopedTempDir temp_{"identity-modes"};
  const fs::path dir_ = temp_.path() / "home";
  mode_t oldMask_ = 022;
};

TEST_F(IdentityModesTest, CreatesOwnerOnlyFolderAndFile) {
  const fs::path file = dir_ / "Korvel" / "agent.json";
  ASSERT_TRUE(saveIdentity(file.string(), {"a", "t", "u"}).has_value());
  // The parent was missing as well, so every folder created on the way must be closed to others,
  // not just the last.
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(dir_ / "Korvel"), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST_F(IdentityModesTest, ExistingFileAndFolderKeepTheirModes) {
  const fs::path file = dir_ / "agent.json";
  fs::create_directories(dir_);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(saveIdentity(file.string(), {"a", "t", "u"}).has_value());
  // 0640 differs from the 0600 of a new file, so the last check fails if the replacement does not
  // take over the old file's mode.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(saveIdentity(file.string(), {"b", "t", "u"}).has_value());
  EXPECT_EQ(modeOf(dir_), 0755u);
  EXPECT_EQ(modeOf(file), 0640u);
  EXPECT_EQ(loadIdentity(file.string()).value().agentId, "b");
}

TEST_F(IdentityModesTest, UnreadableFileIsNotMissing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const fs::path file = dir_ / "agent.json";
  ASSERT_TRUE(saveIdentity(file.string(), {"a", "t", "u"}).has_value());
  // Permission denied must not look like a missing file: obtainIdentity is silent about notFound
  // but logs other load errors.
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  auto loaded = loadIdentity(file.string());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_FALSE(loaded.error().is(ErrorKind::notFound)) << loaded.error().message();
}

// A state file kept elsewhere through a link stays a link: the file it
// finally points to is replaced in its own folder, whatever the chain
// (absolute, relative, two hops, dangling); a loop of links is an error.
TEST_F(IdentityModesTest, AStateFileThatIsALinkHasItsTargetReplaced) {
  fs::create_directories(dir_ / "state");
  fs::create_directories(dir_ / "kept");
  const fs::path link = dir_ / "state" / "agent.json";
  const fs::path target = dir_ / "kept" / "identity.json";
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool targetExists;
  } cases[] = {
      {"absolute link", [&] { fs::create_symlink(target, link); }, true},
      {"relative link", [&] { fs::create_symlink("../kept/identity.json", link); }, true},
      {"two links",
       [&] {
         fs::create_symlink(target, dir_ / "kept" / "hop");
         fs::create_symlink("../kept/hop", link);
       },
       true},
      {"dangling link", [&] { fs::create_symlink(target, link); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the link itself and not its target. A path that does not exist is no error, so the
    // first round can run the same clean-up.
    fs::remove(link);
    fs::remove(dir_ / "kept" / "hop");
    fs::remove(target);
    if (c.targetExists) {
      ASSERT_TRUE(saveIdentity(target.string(), {"old", "t", "u"}).has_value());
      ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    }
    c.plant();
    ASSERT_TRUE(saveIdentity(link.string(), {"new", "t2", "u2"}).has_value());
    EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced by a file";
    EXPECT_EQ(loadIdentity(target.string()).value_or(AgentIdentity{}).agentId, "new");
    // An existing target keeps the 0640 set above, while a dangling link leads to a new file with
    // 0600.
    EXPECT_EQ(modeOf(target), c.targetExists ? 0640u : 0600u);
    // The link must be the sole entry; a temporary file left beside it instead of in the target's
    // folder would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "state"), fs::directory_iterator()), 1);
  }
  fs::remove(link);
  // A relative target is resolved from the link's own folder, so this link points to itself.
  fs::create_symlink("agent.json", link);
  auto looped = saveIdentity(link.string(), {"a", "t", "u"});
  ASSERT_FALSE(looped.has_value());
  EXPECT_NE(looped.error().message().find("too many levels of symbolic links"), std::string::npos)
      << looped.error().message();
}

}  // namespace
}  // namespace korvel
