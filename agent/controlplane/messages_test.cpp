#include "controlplane/messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "telemetry/snapshot.h"

namespace korvel {
namespace {

// A snapshot with every optional part present.
Metrics fullMetrics() {
  Metrics m;
  m.hostname = "mc-host";
  m.operatingSystem = "windows";
  m.architecture = "amd64";
  m.logicalCpus = 8;
  m.cpuUsagePercent = 12.5;
  m.memoryUsedBytes = 4294967296;
  m.memoryTotalBytes = 17179869184;
  m.diskUsedBytes = 100;
  m.diskTotalBytes = std::numeric_limits<uint64_t>::max();
  m.temperatureCelsius = 41.3;
  m.systemUptimeSeconds = 86400;
  m.agentUptimeSeconds = 15;
  m.agentVersion = "0.1.5";
  m.capabilities = {"metrics", "minecraft", "agent.update"};
  m.checks = {Check{"minecraft", "play.example:25565", true, 23, ""}};
  m.minecraft = MinecraftMetrics{true, 3, 20, {"Alex", "Steve"}, "1.20.4", 23, ""};
  return m;
}

constexpr std::string_view fullMetricsJson =
    R"({"hostname":"mc-host","operatingSystem":"windows","architecture":"amd64","logicalCpus":8,)"
    R"("cpuUsagePercent":12.5,"memoryUsedBytes":4294967296,"memoryTotalBytes":17179869184,)"
    R"("diskUsedBytes":100,"diskTotalBytes":18446744073709551615,"temperatureCelsius":41.3,)"
    R"("systemUptimeSeconds":86400,"agentUptimeSeconds":15,"agentVersion":"0.1.5",)"
    R"("capabilities":["metrics","minecraft","agent.update"],)"
    R"("checks":[{"kind":"minecraft","name":"play.example:25565","healthy":true,"latencyMs":23}],)"
    R"("minecraft":{"online":true,"playersOnline":3,"playersMax":20,"playerNames":["Alex","Steve"],)"
    R"("version":"1.20.4","latencyMs":23}})";

constexpr std::string_view zeroMetricsJson =
    R"({"hostname":"","operatingSystem":"","architecture":"","logicalCpus":0,"cpuUsagePercent":0,)"
    R"("memoryUsedBytes":0,"memoryTotalBytes":0,"diskUsedBytes":0,"diskTotalBytes":0,)"
    R"("systemUptimeSeconds":0,"agentUptimeSeconds":0,"agentVersion":"","capabilities":[],"checks":[]})";

TEST(MessagesTest, WritesMetricsWithTheirOmissionRules) {
  struct Case {
    std::string name;
    Metrics in;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"every part present", fullMetrics(), std::string(fullMetricsJson)});
  cases.push_back({"zero snapshot: no temperature, no probe, checks as []", Metrics{}, std::string(zeroMetricsJson)});
  {
    Metrics m;
    m.temperatureCelsius = 0.0;
    std::string want(zeroMetricsJson);
    want.replace(want.find(R"("systemUptimeSeconds")"), 0, R"("temperatureCelsius":0,)");
    cases.push_back({"a reading of zero degrees is written", m, want});
  }
  {
    Metrics m;
    m.checks = {Check{"minecraft", "host:1", false, 0, "dial tcp: refused"}};
    m.minecraft = MinecraftMetrics{};
    m.cpuUsagePercent = 0.1;
    std::string want(zeroMetricsJson);
    want.replace(want.find(R"("cpuUsagePercent":0)"), 19, R"("cpuUsagePercent":0.1)");
    want.replace(want.find(R"("checks":[])"), 11,
                 R"("checks":[{"kind":"minecraft","name":"host:1","healthy":false,"message":"dial tcp: refused"}],)"
                 R"("minecraft":{"online":false,"playersOnline":0,"playersMax":0})");
    cases.push_back({"failed probe: empty optional keys left out", m, want});
  }
  {
    Metrics m;
    m.minecraft = MinecraftMetrics{false, 0, 0, {}, "", 0, "timeout"};
    std::string want(zeroMetricsJson);
    want.insert(want.size() - 1, R"(,"minecraft":{"online":false,"playersOnline":0,"playersMax":0,"error":"timeout"})");
    cases.push_back({"probe error", m, want});
  }
  for (const Case& c : cases) {
    auto json = toJson(c.in);
    ASSERT_TRUE(json.has_value()) << c.name << ": " << json.error().message();
    EXPECT_EQ(*json, c.want) << c.name;
  }
}

TEST(MessagesTest, NumbersJsonCannotHoldFailTheWrite) {
  Metrics m = fullMetrics();
  m.cpuUsagePercent = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(toJson(m).has_value());
  EXPECT_FALSE(toJson(HeartbeatRequest{true, std::nullopt, m}).has_value());

  m = fullMetrics();
  m.temperatureCelsius = std::numeric_limits<double>::infinity();
  auto failed = toJson(EnrollRequest{m, "name"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "json: unsupported value: +Inf");
}

TEST(MessagesTest, WritesCommandResults) {
  EXPECT_EQ(toJson(CommandResult{"cmd-1", "failed", "checksum mismatch"}).value(),
            R"({"id":"cmd-1","status":"failed","error":"checksum mismatch"})");
  EXPECT_EQ(toJson(CommandResult{"cmd-1", "failed", ""}).value(), R"({"id":"cmd-1","status":"failed"})");
  EXPECT_EQ(toJson(CommandResult{}).value(), R"({"id":"","status":""})");
}

TEST(MessagesTest, WritesRequestBodiesWithKeysInByteOrder) {
  const std::string metrics(zeroMetricsJson);
  struct Case {
    std::string name;
    Result<std::string> got;
    std::string want;
  };
  const Case cases[] = {
      {"enroll", toJson(EnrollRequest{Metrics{}, "web-01"}), R"({"metrics":)" + metrics + R"(,"name":"web-01"})"},
      {"enroll with an empty name", toJson(EnrollRequest{Metrics{}, ""}),
       R"({"metrics":)" + metrics + R"(,"name":""})"},
      {"enroll with markup in the name", toJson(EnrollRequest{Metrics{}, "<Tom & Jerry>"}),
       R"({"metrics":)" + metrics + R"(,"name":"\u003cTom \u0026 Jerry\u003e"})"},
      {"resume", toJson(ResumeRequest{Metrics{}}), R"({"metrics":)" + metrics + "}"},
      {"heartbeat", toJson(HeartbeatRequest{true, std::nullopt, Metrics{}}),
       R"({"acceptCommands":true,"metrics":)" + metrics + "}"},
      {"heartbeat with a pending result", toJson(HeartbeatRequest{true, CommandResult{"c9", "failed", ""}, Metrics{}}),
       R"({"acceptCommands":true,"commandResult":{"id":"c9","status":"failed"},"metrics":)" + metrics + "}"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << c.name;
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

TEST(MessagesTest, ReadsEnrollmentAnswers) {
  struct Case {
    std::string in;
    EnrollmentResponse want;
  };
  const Case cases[] = {
      {R"({"agentId":"a-1","deviceToken":"t-1","pairingCode":"ABCD-1234"})", {"a-1", "t-1", "ABCD-1234"}},
      {R"({"AGENTID":"a","DeviceToken":"t","pairingcode":"p","extra":[1,2,{}]})", {"a", "t", "p"}},
      {R"({"agentId":"a"})", {"a", "", ""}},
      {R"({"agentId":null,"deviceToken":"t"})", {"", "t", ""}},
      {"{\"agentId\":\"a\"}\n\ntrailing data is not read", {"a", "", ""}},
      {"null", {}},
  };
  for (const Case& c : cases) {
    EnrollmentResponse got;
    auto decoded = fromJson(c.in, got);
    ASSERT_TRUE(decoded.has_value()) << c.in << ": " << decoded.error().message();
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(MessagesTest, ReadsHeartbeatAnswers) {
  struct Case {
    std::string name;
    std::string in;
    HeartbeatResponse want;
  };
  const AgentUpdateCommand command{"c1", "agent.update", "0.2.0", "https://downloads.korvel.example/a.exe", "ab12"};
  const Case cases[] = {
      {"everything",
       R"({"ok":true,"pairingCode":"P-1","configuration":{"temperature":true,)"
       R"("minecraft":{"enabled":true,"host":"play.example","port":25565}},)"
       R"("command":{"id":"c1","type":"agent.update","targetVersion":"0.2.0",)"
       R"("downloadUrl":"https://downloads.korvel.example/a.exe","sha256":"ab12"}})",
       {true, "P-1", {true, {true, "play.example", 25565}}, command}},
      {"no command, no configuration", R"({"ok":true,"pairingCode":""})", {true, "", {}, std::nullopt}},
      {"null command", R"({"ok":true,"command":null})", {true, "", {}, std::nullopt}},
      {"empty command object", R"({"command":{}})", {false, "", {}, AgentUpdateCommand{}}},
      {"other letter case and extra keys",
       R"({"OK":true,"PairingCode":"P","Configuration":{"Minecraft":{"HOST":"h","Port":-1,"new":1}},"later":{}})",
       {true, "P", {false, {false, "h", -1}}, std::nullopt}},
      {"null configuration and nested nulls", R"({"configuration":null,"pairingCode":null})", {}},
      {"configuration with a null probe",
       R"({"configuration":{"temperature":true,"minecraft":null}})",
       {false, "", {true, {}}, std::nullopt}},
      {"empty object", "{}", {}},
      {"ignored numbers beyond a double's range",
       R"({"ok":true,"x":1e400,"y":[-1e400],"z":)" + std::string(400, '9') + "}",
       {true, "", {}, std::nullopt}},
      {"ignored numbers beyond a double's range inside used members",
       R"({"configuration":{"minecraft":{"enabled":true,"x":1e400}},"command":{"id":"c","n":[1e400,{"m":-1e999}]}})",
       {false, "", {false, {true, "", 0}}, AgentUpdateCommand{"c", "", "", "", ""}}},
  };
  for (const Case& c : cases) {
    HeartbeatResponse got;
    auto decoded = fromJson(c.in, got);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(MessagesTest, MalformedAnswersFailAndLeaveTheRecordAlone) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"ok":true,"pairingCode":"P)", "unexpected end of JSON input"},
      {R"({"configuration":{"minecraft":{"port":"25565"}}})",
       R"(json: cannot decode string into integer field "port")"},
      {R"({"configuration":{"minecraft":{"port":25565.0}}})",
       R"(json: cannot decode number 25565.0 into integer field "port")"},
      {R"({"ok":"yes"})", R"(json: cannot decode string into boolean field "ok")"},
      {R"({"pairingCode":123})", R"(json: cannot decode number into string field "pairingCode")"},
      {R"({"configuration":true})", R"(json: cannot decode boolean into object field "configuration")"},
      {R"({"command":"update"})", R"(json: cannot decode string into object field "command")"},
      {R"({"command":{"sha256":["ab"]}})", R"(json: cannot decode array into string field "sha256")"},
      {"[]", "json: cannot decode array into object"},
      {R"({"configuration":{"minecraft":{"port":1e400}}})", "json: number 1e400 is out of range"},
      {"1e400", "json: number 1e400 is out of range"},
      {"[1e400]", "json: cannot decode array into object"},
      {"<html>", "invalid character '<' looking for beginning of value"},
  };
  const HeartbeatResponse before{true, "kept", {true, {true, "h", 1}}, std::nullopt};
  for (const Case& c : cases) {
    HeartbeatResponse got = before;
    auto decoded = fromJson(c.in, got);
    ASSERT_FALSE(decoded.has_value()) << c.in;
    EXPECT_EQ(decoded.error().message(), c.want) << c.in;
    EXPECT_EQ(got, before) << c.in;
  }

  EnrollmentResponse enrolled{"a", "t", "p"};
  auto decoded = fromJson(R"({"agentId":7})", enrolled);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), R"(json: cannot decode number into string field "agentId")");
  EXPECT_EQ(enrolled, (EnrollmentResponse{"a", "t", "p"}));
}

TEST(MessagesTest, AnswersStartFromAZeroRecord) {
  HeartbeatResponse got{true, "old", {true, {true, "h", 1}}, AgentUpdateCommand{"c", "", "", "", ""}};
  ASSERT_TRUE(fromJson("{}", got).has_value());
  EXPECT_EQ(got, HeartbeatResponse{});
}

TEST(MessagesTest, SentBodiesReadBack) {
  Metrics full = fullMetrics();
  Metrics out;
  ASSERT_TRUE(fromJson(toJson(full).value(), out).has_value());
  EXPECT_EQ(out, full);

  HeartbeatRequest loop{true, CommandResult{"c", "failed", "bad digest"}, full};
  HeartbeatRequest loopBack;
  ASSERT_TRUE(fromJson(toJson(loop).value(), loopBack).has_value());
  EXPECT_EQ(loopBack, loop);

  HeartbeatRequest resumed;
  ASSERT_TRUE(fromJson(toJson(ResumeRequest{full}).value(), resumed).has_value());
  EXPECT_FALSE(resumed.acceptCommands) << "the resume body carries no acceptCommands";
  EXPECT_EQ(resumed.metrics, full);

  EnrollRequest enroll{full, "<Tom & Jerry>\u2028"};
  EnrollRequest enrollBack;
  ASSERT_TRUE(fromJson(toJson(enroll).value(), enrollBack).has_value());
  EXPECT_EQ(enrollBack, enroll);
}

// A snapshot of this machine with both probes off: the members that only a
// probe fills are left out, and the lists are written even when empty.
TEST(MessagesTest, ASnapshotOfThisMachineWritesItsFixedMembers) {
  auto json = toJson(collect(Clock::now()));
  ASSERT_TRUE(json.has_value()) << json.error().message();
  EXPECT_NE(json->find(R"("capabilities":["agent.update"],"checks":[])"), std::string::npos) << *json;
  EXPECT_EQ(json->find("temperatureCelsius"), std::string::npos) << *json;
  EXPECT_EQ(json->find("minecraft"), std::string::npos) << *json;
}

}  // namespace
}  // namespace korvel
