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

}  // namespace
}  // namespace korvel
