#include "base/path.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(Path, CleanDirAndJoinInBothNotations) {
  struct Case {
    PathStyle style;
    std::string path;
    std::string clean;
    std::string dir;
  };
  const Case cases[] = {
      {PathStyle::posix, "agent.json", "agent.json", "."},
      {PathStyle::posix, "/var/lib/korvel/agent.json", "/var/lib/korvel/agent.json", "/var/lib/korvel"},
      {PathStyle::posix, "a//b/./c/../agent.json", "a/b/agent.json", "a/b"},
      {PathStyle::posix, "/agent.json", "/agent.json", "/"},
      {PathStyle::posix, "../x/agent.json", "../x/agent.json", "../x"},
      {PathStyle::posix, "", ".", "."},
      {PathStyle::windows, "C:\\Users\\op\\AppData\\Roaming\\Korvel\\agent.json",
       "C:\\Users\\op\\AppData\\Roaming\\Korvel\\agent.json", "C:\\Users\\op\\AppData\\Roaming\\Korvel"},
      {PathStyle::windows, "C:/data//korvel/./agent.json", "C:\\data\\korvel\\agent.json", "C:\\data\\korvel"},
      {PathStyle::windows, "korvel-agent.json", "korvel-agent.json", "."},
      {PathStyle::windows, "C:\\agent.json", "C:\\agent.json", "C:\\"},
      {PathStyle::windows, "\\\\server\\share\\k\\agent.json", "\\\\server\\share\\k\\agent.json",
       "\\\\server\\share\\k"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanPath(c.path, c.style), c.clean) << c.path;
    EXPECT_EQ(dirName(c.path, c.style), c.dir) << c.path;
  }
  EXPECT_EQ(joinPath(".", "pairing-code.txt", PathStyle::posix), "pairing-code.txt");
  EXPECT_EQ(joinPath("C:\\Users\\op\\AppData\\Roaming\\", "Korvel", "agent.json", PathStyle::windows),
            "C:\\Users\\op\\AppData\\Roaming\\Korvel\\agent.json");
  EXPECT_EQ(joinPath("/home/op/.config", "Korvel", "agent.json", PathStyle::posix),
            "/home/op/.config/Korvel/agent.json");
}

TEST(Path, AbsoluteInBothNotations) {
  struct Case {
    PathStyle style;
    std::string path;
    bool absolute;
  };
  const Case cases[] = {
      {PathStyle::posix, "/var/lib/korvel/agent.json", true},
      {PathStyle::posix, "agent.json", false},
      {PathStyle::posix, "C:\\agent.json", false},
      {PathStyle::posix, "", false},
      {PathStyle::windows, "C:\\ProgramData\\Korvel\\agent.json", true},
      {PathStyle::windows, "c:/data/agent.json", true},
      {PathStyle::windows, "\\\\server\\share\\agent.json", true},
      {PathStyle::windows, "\\agent.json", true},
      {PathStyle::windows, "C:agent.json", false},
      {PathStyle::windows, "Korvel\\agent.json", false},
      {PathStyle::windows, "C:", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAbsolutePath(c.path, c.style), c.absolute) << c.path;
}

}  // namespace
}  // namespace korvel
