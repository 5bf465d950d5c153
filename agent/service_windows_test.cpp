#include <gtest/gtest.h>

#include "service.h"

namespace korvel {
namespace {

// Wine hands services a %ProgramData% of C:\users\Public; the folder comes
// from the registry value that variable is made from.
TEST(ServiceWindows, ProgramDataFromTheRegistry) {
  auto folder = programDataFolder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->ends_with("\\ProgramData")) << *folder;
  EXPECT_EQ(folder->find('%'), std::string::npos) << "expanded: " << *folder;
}

}  // namespace
}  // namespace korvel
