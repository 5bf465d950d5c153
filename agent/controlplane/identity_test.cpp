/*
 * Checks the identity store where it behaves alike on every platform: which identities count as
 * complete, how the default path is built, the exact bytes a save writes, and what a load accepts
 * or rejects. The store tests work on real files in a temporary folder. Some write the file by
 * hand to feed the loader texts that saveIdentity would not produce, and others save first and
 * read the raw bytes or load them back. Error messages made by the store and the JSON reader are
 * compared in full, while for file-system errors only the kind or the path named is checked, since
 * their wording depends on the system.
 */
#include "controlplane/identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/temp_dir_testing.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

TEST(IdentityTest, ValidNeedsAllThreeFields) {
  EXPECT_TRUE((AgentIdentity{"a", "t", "u"}).valid());
  // Only emptiness is tested, so a single space passes as a value.
  EXPECT_TRUE((AgentIdentity{" ", " ", " "}).valid()) << "white space is not trimmed";
  EXPECT_FALSE((AgentIdentity{"", "t", "u"}).valid());
  EXPECT_FALSE((AgentIdentity{"a", "", "u"}).valid());
  EXPECT_FALSE((AgentIdentity{"a", "t", ""}).valid());
  EXPECT_FALSE(AgentIdentity{}.valid());
}

TEST(IdentityTest, StatePathInTheConfigurationDirectory) {
  struct Case {
    std::optional<std::string> dir;
    PathStyle style;
    std::string want;
  };
  const Case cases[] = {
      {R"(C:\Users\ann\AppData\Roaming)", PathStyle::windows, R"(C:\Users\ann\AppData\Roaming\Korvel\agent.json)"},
      {R"(C:\Users\ann\AppData\Roaming\)", PathStyle::windows, R"(C:\Users\ann\AppData\Roaming\Korvel\agent.json)"},
      {"C:/Users/ann//AppData/./Roaming", PathStyle::windows, R"(C:\Users\ann\AppData\Roaming\Korvel\agent.json)"},
      {R"(D:\profiles\ann\..\bob)", PathStyle::windows, R"(D:\profiles\bob\Korvel\agent.json)"},
      {R"(\\server\share\ann)", PathStyle::windows, R"(\\server\share\ann\Korvel\agent.json)"},
      {std::nullopt, PathStyle::windows, "korvel-agent.json"},
      {"", PathStyle::windows, "korvel-agent.json"},
      {"/home/ann/.config", PathStyle::posix, "/home/ann/.config/Korvel/agent.json"},
      {"/home/ann//.config/", PathStyle::posix, "/home/ann/.config/Korvel/agent.json"},
      {std::nullopt, PathStyle::posix, "korvel-agent.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(statePathIn(c.dir, c.style), c.want) << c.dir.value_or("(none)");
}

// Gives each test a folder of its own, which already exists; at() turns a name into a path inside
// it.
class IdentityStoreTest : public testing::Test {
 protected:
  std::string at(const std::string& name) const { return (dir_ / name).string(); }

  // A failed ASSERT here returns from this helper only. The test goes on but is already marked as
  // failed.
  void put(const std::string& path, std::string_view content) { ASSERT_TRUE(writeFile(path, content).has_value()); }

  // An unreadable file is recorded as a failure and yields "", so the comparison in the caller
  // still runs and no exception is thrown.
  std::string contents(const std::string& path) {
    auto read = readFile(path);
    EXPECT_TRUE(read.has_value()) << path;
    return read.value_or("");
  }

  ScopedTempDir temp_{"identity"};
  const fs::path dir_ = temp_.path();
};

TEST_F(IdentityStoreTest, SavesTheFiveLineFormat) {
  const std::string path = at("agent.json");
  ASSERT_TRUE(saveIdentity(path, {"agent-1", "tok\"en\\1", "https://api.korvel.example/v1?a=1&b=<2>"}).has_value());
  EXPECT_EQ(contents(path),
            "{\n"
            "  \"agentId\": \"agent-1\",\n"
            "  \"deviceToken\": \"tok\\\"en\\\\1\",\n"
            "  \"apiUrl\": \"https://api.korvel.example/v1?a=1\\u0026b=\\u003c2\\u003e\"\n"
            "}\n");
}

TEST_F(IdentityStoreTest, SavedIdentitiesLoadBackUnchanged) {
  // The second URL ends in a line break and still loads, because sendable() examines only the
  // agent ID and the token. The texts also cover control characters and characters beyond ASCII,
  // one of them outside the basic plane.
  const AgentIdentity identities[] = {
      {"a", "t", "https://api.example?x=1&y=2"},
      // Escaped on the way out, read back as they were; line breaks and NUL
      // would make the identity unusable on the wire and are refused.
      {"agent \u00e9\U0001F600", "quote\"back\\slash\ttab\x01\x1f", "http://h/\u2028<>\n"},
  };
  const std::string path = at("agent.json");
  // Both rounds use one path, so the second save also has to replace the file of the first.
  for (const AgentIdentity& identity : identities) {
    ASSERT_TRUE(saveIdentity(path, identity).has_value());
    auto loaded = loadIdentity(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, identity);
  }
}

TEST_F(IdentityStoreTest, MissingFileOrFolderIsRecognisable) {
  // A missing folder must give the same notFound as a missing file: on a first start neither may
  // exist yet, and obtainIdentity then enrolls without logging.
  for (const std::string& path : {at("agent.json"), at("no/such/folder/agent.json")}) {
    auto loaded = loadIdentity(path);
    ASSERT_FALSE(loaded.has_value()) << path;
    EXPECT_TRUE(loaded.error().is(ErrorKind::notFound)) << loaded.error().message();
  }
}

TEST_F(IdentityStoreTest, AFolderInPlaceOfTheFileIsNotMissing) {
  // Something does stand at the path, so this must not pass for a first start; obtainIdentity logs
  // it as invalid state instead.
  fs::create_directories(dir_ / "agent.json");
  auto loaded = loadIdentity(at("agent.json"));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_FALSE(loaded.error().is(ErrorKind::notFound)) << loaded.error().message();
}

TEST_F(IdentityStoreTest, LoadsWhatTheRulesAllow) {
  struct Case {
    std::string name;
    std::string content;
    AgentIdentity want;
  };
  // Keys match whatever their capitals, which is why "AgentId" counts as a duplicate of "agentId"
  // and, coming later, wins. A null assigns nothing, so the value read before it stays. Unknown
  // members must be well-formed but are not converted, so 1e400 and a number of 400 digits do no
  // harm.
  const Case cases[] = {
      {"own format", "{\n  \"agentId\": \"a\",\n  \"deviceToken\": \"t\",\n  \"apiUrl\": \"u\"\n}\n", {"a", "t", "u"}},
      {"compact, other order", R"({"apiUrl":"u","agentId":"a","deviceToken":"t"})", {"a", "t", "u"}},
      {"keys in other capitals", R"({"AGENTID":"a","DeviceToken":"t","APIURL":"u"})", {"a", "t", "u"}},
      {"extra keys ignored",
       R"({"agentId":"a","deviceToken":"t","apiUrl":"u","pairingCode":"p","n":[1,{}]})",
       {"a", "t", "u"}},
      {"escapes read",
       R"({"agentId":"\u0061","deviceToken":"t","apiUrl":"http://x?a=1\u0026b=2"})",
       {"a", "t", "http://x?a=1&b=2"}},
      {"last duplicate counts",
       R"({"agentId":"old","deviceToken":"t","apiUrl":"u","AgentId":"new"})",
       {"new", "t", "u"}},
      {"a later null leaves the earlier value",
       R"({"agentId":"a","deviceToken":"t","apiUrl":"u","apiUrl":null})",
       {"a", "t", "u"}},
      {"extra members beyond a double's range",
       R"({"agentId":"a","deviceToken":"t","apiUrl":"u","x":1e400,"y":)" + std::string(400, '9') + "}",
       {"a", "t", "u"}},
      {"white space around",
       " \r\n\t{\"agentId\":\"a\",\"deviceToken\":\"t\",\"apiUrl\":\"u\"}\r\n\n ",
       {"a", "t", "u"}},
  };
  const std::string path = at("agent.json");
  for (const Case& c : cases) {
    put(path, c.content);
    auto loaded = loadIdentity(path);
    ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, c.want) << c.name;
  }
}

TEST_F(IdentityStoreTest, RejectsWhatTheRulesForbid) {
  struct Case {
    std::string content;
    std::string want;
  };
  // Shared by the rows whose JSON decodes without error but leaves at least one field empty.
  const std::string incomplete = "stored agent identity is incomplete";
  // The rows follow the order of the checks in loadIdentity. Text that decodes but lacks a field,
  // such as null or the keys with underscores, is incomplete. Broken text, a second top-level
  // value or a wrong type stops in the reader. A byte order mark is not skipped: its first byte,
  // 0xEF, is reported as the character U+00EF. Only a complete identity gets as far as the test
  // for line breaks and NUL.
  const Case cases[] = {
      {"null", incomplete},
      {"{}", incomplete},
      {R"({"agentId":"a","deviceToken":"t"})", incomplete},
      {R"({"agentId":"a","deviceToken":"t","apiUrl":""})", incomplete},
      {R"({"agentId":"a","deviceToken":null,"apiUrl":"u"})", incomplete},
      {R"({"agent_id":"a","device_token":"t","api_url":"u"})", incomplete},
      {"", "unexpected end of JSON input"},
      {R"({"agentId":"a","deviceToken":"t","apiUrl":"u")", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{\"agentId\":\"a\",\"deviceToken\":\"t\",\"apiUrl\":\"u\"}",
       "invalid character '\u00ef' looking for beginning of value"},
      {R"({"agentId":"a","deviceToken":"t","apiUrl":"u"}{"agentId":"b","deviceToken":"t","apiUrl":"u"})",
       "invalid character '{' after top-level value"},
      {R"({"agentId":"a","deviceToken":"t","apiUrl":"u"} x)", "invalid character 'x' after top-level value"},
      {R"({"agentId":1,"deviceToken":"t","apiUrl":"u"})", R"(json: cannot decode number into string field "agentId")"},
      {R"({"agentId":"a","deviceToken":true,"apiUrl":"u"})",
       R"(json: cannot decode boolean into string field "deviceToken")"},
      {R"({"agentId":"a","deviceToken":"t","apiUrl":{"host":"h"}})",
       R"(json: cannot decode object into string field "apiUrl")"},
      {R"(["a","t","u"])", "json: cannot decode array into object"},
      {R"("a")", "json: cannot decode string into object"},
      // Texts that would break the request they go into.
      {R"({"agentId":"a","deviceToken":"t\r\nX-Injected: 1","apiUrl":"u"})",
       "stored agent identity holds a line break or NUL"},
      {R"({"agentId":"a","deviceToken":"t\r","apiUrl":"u"})", "stored agent identity holds a line break or NUL"},
      {R"({"agentId":"a\u0000","deviceToken":"t","apiUrl":"u"})", "stored agent identity holds a line break or NUL"},
  };
  const std::string path = at("agent.json");
  for (const Case& c : cases) {
    put(path, c.content);
    auto loaded = loadIdentity(path);
    ASSERT_FALSE(loaded.has_value()) << c.content;
    EXPECT_EQ(loaded.error().message(), c.want) << c.content;
    // The file exists, so a rejected one must stay distinguishable from a missing one.
    EXPECT_FALSE(loaded.error().is(ErrorKind::notFound));
  }
}

TEST_F(IdentityStoreTest, RefusesIncompleteIdentitiesWithoutTouchingTheFile) {
  const std::string path = at("agent.json");
  // The compact layout and the extra member are not what saveIdentity writes, so even a rewrite
  // with the same identity would show up in the comparison.
  const std::string earlier = "{\"agentId\":\"a\",\"deviceToken\":\"t\",\"apiUrl\":\"u\",\"keep\":1}";
  put(path, earlier);
  // Each field is left empty once, then all of them together. The other fields hold new values,
  // which would be seen in the file if anything had been written.
  for (const AgentIdentity& identity :
       {AgentIdentity{"b", "", "v"}, AgentIdentity{"", "t", "v"}, AgentIdentity{"b", "t", ""}, AgentIdentity{}}) {
    auto saved = saveIdentity(path, identity);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "cannot save incomplete agent identity");
    EXPECT_EQ(contents(path), earlier);
  }

  // The identity is checked before makeDirs runs, so a refusal leaves no empty folder behind
  // either.
  const std::string elsewhere = at("new/agent.json");
  EXPECT_FALSE(saveIdentity(elsewhere, AgentIdentity{"b", "", "v"}).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "new")) << "no folder is created for an incomplete identity";
}

TEST_F(IdentityStoreTest, SavingReplacesTheWholeFile) {
  const std::string path = at("agent.json");
  // The old text is longer than the new one, so a write in place that did not cut the file would
  // leave a tail. The key in other capitals and the extra member must vanish as well.
  put(path,
      "{\n  \"AGENTID\": \"a-much-longer-agent-id-than-the-next-one\",\n  \"deviceToken\": \"t\",\n"
      "  \"apiUrl\": \"u\",\n  \"extra\": \"dropped on the next save\"\n}\n");
  auto loaded = loadIdentity(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->agentId, "a-much-longer-agent-id-than-the-next-one");

  ASSERT_TRUE(saveIdentity(path, {"b", "t", "u"}).has_value());
  EXPECT_EQ(contents(path), "{\n  \"agentId\": \"b\",\n  \"deviceToken\": \"t\",\n  \"apiUrl\": \"u\"\n}\n");
}

TEST_F(IdentityStoreTest, CreatesMissingFolders) {
  // Three levels are missing, so creating just the last folder would not be enough.
  const std::string path = (dir_ / "one" / "two" / "Korvel" / "agent.json").string();
  ASSERT_TRUE(saveIdentity(path, {"a", "t", "u"}).has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "one" / "two" / "Korvel"));
  EXPECT_EQ(loadIdentity(path).value(), (AgentIdentity{"a", "t", "u"}));
}

TEST_F(IdentityStoreTest, FileSystemErrorsPassThrough) {
  // A regular file stands where a parent folder is needed, so the save fails while making folders,
  // before any text is written.
  put(at("blocker"), "a file where a folder should be");
  auto saved = saveIdentity(at("blocker") + "/sub/agent.json", {"a", "t", "u"});
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message().find("blocker"), std::string::npos) << saved.error().message();

  // Here the parent exists and the target itself is a folder, so the failure comes from a later
  // step than the one above. Both messages must still name the path that caused them.
  fs::create_directories(dir_ / "folder.json");
  saved = saveIdentity(at("folder.json"), {"a", "t", "u"});
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message().find("folder.json"), std::string::npos) << saved.error().message();
}

// This is the form statePathIn returns when there is no configuration directory: a name without a
// folder part, whose parent is the working directory.
TEST_F(IdentityStoreTest, BareFileNamesResolveAgainstTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  auto saved = saveIdentity("korvel-agent.json", {"a", "t", "u"});
  auto loaded = loadIdentity("korvel-agent.json");
  // The working directory belongs to the whole process. It is put back before the assertions,
  // because a failed one returns at once and would leave later tests running in this folder.
  fs::current_path(previous);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, (AgentIdentity{"a", "t", "u"}));
  EXPECT_TRUE(fs::exists(dir_ / "korvel-agent.json"));
}

}  // namespace
}  // namespace korvel
