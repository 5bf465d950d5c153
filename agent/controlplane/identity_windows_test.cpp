#include "controlplane/identity.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>

namespace korvel {
namespace {

// Sets AppData for one test and puts the old value back.
class ScopedAppData {
 public:
  ScopedAppData() {
    wchar_t buffer[32768];
    DWORD n = GetEnvironmentVariableW(L"AppData", buffer, 32768);
    if (n > 0 && n < 32768) saved_ = std::wstring(buffer, n);
  }
  ~ScopedAppData() { SetEnvironmentVariableW(L"AppData", saved_ ? saved_->c_str() : nullptr); }
  void set(const wchar_t* value) { SetEnvironmentVariableW(L"AppData", value); }

 private:
  std::optional<std::wstring> saved_;
};

TEST(IdentityWindowsTest, DefaultPathIsInTheRoamingAppDataFolder) {
  struct Case {
    const wchar_t* appData;
    std::string want;
  };
  const Case cases[] = {
      {L"C:\\Users\\ann\\AppData\\Roaming", "C:\\Users\\ann\\AppData\\Roaming\\Korvel\\agent.json"},
      {L"C:\\Users\\ann\\AppData\\Roaming\\", "C:\\Users\\ann\\AppData\\Roaming\\Korvel\\agent.json"},
      {L"C:/Users/ann/./AppData//Roaming", "C:\\Users\\ann\\AppData\\Roaming\\Korvel\\agent.json"},
      {L"C:\\Users\\J\u00f6rg\\AppData\\Roaming", "C:\\Users\\J\u00f6rg\\AppData\\Roaming\\Korvel\\agent.json"},
      {L"", "korvel-agent.json"},
      {nullptr, "korvel-agent.json"},
  };
  for (const Case& c : cases) {
    ScopedAppData env;
    env.set(c.appData);
    EXPECT_EQ(defaultStatePath(), c.want);
  }
}

}  // namespace
}  // namespace korvel
