#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service.h"
#include "service_windows.h"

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

// The machine-wide variables as `setx /M` leaves them in the registry:
// plain and expandable values are read (the latter expanded), an empty or
// missing one is nothing. Writing there needs an administrator (Wine runs
// the tests as one); elsewhere the test is skipped.
TEST(ServiceWindows, MachineEnvironmentFromTheRegistry) {
  const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
  const std::string name = "KORVEL_TEST_MACHINE_VALUE";
  const std::wstring wideName(name.begin(), name.end());
  struct Case {
    const char* what;
    DWORD type;
    std::wstring value;
    std::optional<std::string> read;
  } cases[] = {
      {"plain", REG_SZ, L"https://api.example", "https://api.example"},
      {"expandable", REG_EXPAND_SZ, L"%SystemRoot%\\x", std::nullopt},
      {"empty", REG_SZ, L"", std::nullopt},
      {"longer than a first read", REG_SZ, std::wstring(600, L'a'), std::string(600, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = static_cast<DWORD>((c.value.size() + 1) * sizeof(wchar_t));
    LSTATUS set = RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, wideName.c_str(), c.type, c.value.c_str(), bytes);
    if (set == ERROR_ACCESS_DENIED) GTEST_SKIP() << "not an administrator";
    ASSERT_EQ(set, ERROR_SUCCESS);
    std::optional<std::string> read = machineEnvironmentValue(name);
    if (c.type == REG_EXPAND_SZ) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->find('%'), std::string::npos) << "expanded: " << *read;
      EXPECT_TRUE(read->ends_with("\\x")) << *read;
    } else {
      EXPECT_EQ(read, c.read);
    }
  }
  EXPECT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key, wideName.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(machineEnvironmentValue(name), std::nullopt) << "missing";
}

// Wine's ChangeServiceConfig2W sets nothing and fails nothing, so what the
// SCM would be asked is checked here: restart actions need a handle with
// SERVICE_START, or Windows refuses them with access denied.
TEST(ServiceWindows, RecoveryIsAskedForWithTheRightsItNeeds) {
  EXPECT_EQ(serviceConfigurationAccess & SERVICE_START, DWORD{SERVICE_START});
  EXPECT_EQ(serviceConfigurationAccess & SERVICE_CHANGE_CONFIG, DWORD{SERVICE_CHANGE_CONFIG});
  EXPECT_EQ(serviceConfigurationAccess & SERVICE_QUERY_CONFIG, DWORD{SERVICE_QUERY_CONFIG});

  const auto actions = restartActions(serviceRecovery());
  ASSERT_EQ(actions.size(), 3u);
  const DWORD delays[] = {10000, 30000, 60000};
  for (size_t i = 0; i < actions.size(); ++i) {
    EXPECT_EQ(actions[i].Type, SC_ACTION_RESTART) << i;
    EXPECT_EQ(actions[i].Delay, delays[i]) << i;
  }
}

// A hand-over ends the service's process without a stop only where the
// SCM would restart it: the recovery the service gives itself does, and so
// does an operator's that restarts it at any failure; one without a restart
// (or none at all, as under Wine) gets a clean stop.
TEST(ServiceWindows, HandOverLeavesARestartToRecoveryOnlyWhereThereIsOne) {
  struct Case {
    const char* what;
    std::vector<SC_ACTION> actions;
    bool restarts;
  } cases[] = {
      {"the service's own recovery", restartActions(serviceRecovery()), true},
      {"none", {}, false},
      {"no action", {{SC_ACTION_NONE, 0}}, false},
      {"a program, then a restart", {{SC_ACTION_RUN_COMMAND, 0}, {SC_ACTION_RESTART, 60000}}, true},
      {"a reboot only", {{SC_ACTION_REBOOT, 60000}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(restartsAfterCrash(c.actions), c.restarts) << c.what;
}

}  // namespace
}  // namespace korvel
