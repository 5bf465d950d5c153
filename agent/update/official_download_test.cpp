/*
 * Holds the judgement of update commands to tables of accepted and refused input, row by row. The
 * first group sends commands through validateUpdateCommand and compares the exact error text,
 * which also pins the order of the checks. The second looks at the URL updateDownloadUrl returns
 * for accepted commands, and the last resolves redirect locations against the good URL and passes
 * them straight to downloadTargetIsOfficial. Commands and redirects do not accept the same
 * spellings, so a row moved between tables may need another result.
 */
#include "update/official_download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/official_download_testing.h"

namespace korvel {
namespace {

using namespace update_testing;

// Called without arguments it gives a command that passes, so a row that replaces the URL or the
// digest shows what that one part does. Both are strings filled in by position, and swapping them
// would still compile.
AgentUpdateCommand command(std::string url = goodURL, std::string digest = goodDigest) {
  return AgentUpdateCommand{"cmd-1", "agent.update", "1.2.3", std::move(url), std::move(digest)};
}

// ---------------------------------------------------------------------------
// Validation

TEST(ValidateUpdateCommandTest, JudgesKindThenLocationThenDigest) {
  struct Case {
    std::string what;
    AgentUpdateCommand cmd;
    std::string_view error;  // empty: accepted
  };
  // The URL and the digest are bad as well, so the row gets "invalid update command" only if the
  // type is judged before them; with the URL first it would read as not official.
  auto withType = [](std::string type) {
    auto c = command("ftp://elsewhere/x", "short");
    c.type = std::move(type);
    return c;
  };
  // Keeps the known type, so an empty ID must be refused on its own account, again ahead of the
  // bad URL and digest.
  auto withID = [](std::string id) {
    auto c = command("ftp://elsewhere/x", "short");
    c.id = std::move(id);
    return c;
  };
  // Ends in the hyphen that closes officialDownloadPathPrefix. With nothing appended the path
  // still passes, since the check asks for starts_with and for no file name after it.
  const std::string prefix = "https://" + host + "/downloads/korvel-agent-";
  // Segments are decoded once and then looked at. "%2e%2e%2e" becomes "...", a plain name, while
  // "%252e%252e" becomes "%2e%2e" and is refused for the '%' that is left.
  // "x%2F..%2F..%2Fprivate%2Fother.exe" stays one segment until decoding shows its slashes. Among
  // the digests, the one with a g and the one with blanks are still 64 characters long (1 + 63 and
  // 1 + 62 + 1), so the length test lets them through and the digit test has to refuse them.
  std::vector<Case> cases = {
      {"good", command(), ""},
      {"empty ID, bad URL and digest", withID(""), invalidCommand},
      {"ID of blanks",
       [] {
         // Only an empty ID is refused; a blank is not trimmed, so this one counts as present.
         auto c = command();
         c.id = " ";
         return c;
       }(),
       ""},
      {"type in other case", withType("Agent.Update"), invalidCommand},
      {"type with a blank", withType("agent.update "), invalidCommand},
      {"empty type", withType(""), invalidCommand},

      {"scheme in capitals", command("HTTPS://" + host + "/downloads/korvel-agent-1.exe"), ""},
      {"lone ? at the end", command(goodURL + "?"), ""},
      {"lone # at the end", command(goodURL + "#"), ""},
      {"lone ?# at the end", command(goodURL + "?#"), ""},
      {"path exactly the prefix", command(prefix), ""},
      {"escapes after the prefix", command(prefix + "%31.2%7E3"), ""},
      {"@ in the path", command(prefix + "a@b"), ""},
      {"dots inside segments", command(prefix + "1.2/..x/.../x../a.exe"), ""},
      {"escaped dots inside segments", command(prefix + "1%2e2/%2e%2e%2e/a.exe"), ""},

      {"http", command("http://" + host + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"no scheme", command("//" + host + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"opaque form", command("https:" + host + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"empty host", command("https:///downloads/korvel-agent-1.exe"), notOfficial},
      {"empty URL", command(""), notOfficial},
      {"host in capitals", command("https://DOWNLOADS." + host + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"the host in capitals", command("https://" + upper(host) + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"one capital in the host", command("https://D" + host.substr(1) + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"port 443", command("https://" + host + ":443/downloads/korvel-agent-1.exe"), notOfficial},
      {"port 8443", command("https://" + host + ":8443/downloads/korvel-agent-1.exe"), notOfficial},
      {"empty port", command("https://" + host + ":/downloads/korvel-agent-1.exe"), notOfficial},
      {"trailing dot", command("https://" + host + "./downloads/korvel-agent-1.exe"), notOfficial},
      {"other host", command("https://evil.example/downloads/korvel-agent-1.exe"), notOfficial},
      {"official host as a prefix", command("https://" + host + ".evil.example/downloads/korvel-agent-1.exe"),
       notOfficial},
      {"official host as user", command("https://" + host + "@evil.example/downloads/korvel-agent-1.exe"), notOfficial},
      {"@ before the host", command("https://@" + host + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"user and password", command("https://u:p@" + host + "/downloads/korvel-agent-1.exe"), notOfficial},
      {"backslash before @", command("https://" + host + "\\@evil.example/downloads/korvel-agent-1.exe"), notOfficial},
      {"query", command(goodURL + "?v=2"), notOfficial},
      {"two question marks", command(goodURL + "??"), notOfficial},
      {"fragment", command(goodURL + "#x"), notOfficial},
      {"prefix without its hyphen", command("https://" + host + "/downloads/korvel-agent"), notOfficial},
      {"capital D", command("https://" + host + "/Downloads/korvel-agent-1.exe"), notOfficial},
      {"escaped letter in the prefix", command("https://" + host + "/downloads/korvel-%61gent-1.exe"), notOfficial},
      {"escaped slash in the prefix", command("https://" + host + "/downloads%2Fkorvel-agent-1.exe"), notOfficial},
      {"dot segment before the prefix", command("https://" + host + "/x/../downloads/korvel-agent-1.exe"), notOfficial},
      // Segments a server reads otherwise than the check: they climb out of
      // the download folder or hide where a segment ends.
      {"dot-dot segments", command(prefix + "x/../../private/other.exe"), notOfficial},
      {"dot-dot segment at the end", command(prefix + "x/.."), notOfficial},
      {"dot segment", command(prefix + "x/./other.exe"), notOfficial},
      {"dot segment at the end", command(prefix + "x/."), notOfficial},
      {"escaped dot-dot", command(prefix + "x/%2e%2e/%2E%2E/private/other.exe"), notOfficial},
      {"half-escaped dot-dot", command(prefix + "x/.%2e/other.exe"), notOfficial},
      {"escaped dot", command(prefix + "x/%2E/other.exe"), notOfficial},
      {"escaped slashes around dot-dot", command(prefix + "x%2F..%2F..%2Fprivate%2Fother.exe"), notOfficial},
      {"escaped slash in lower case", command(prefix + "x%2f1.exe"), notOfficial},
      {"escaped backslashes", command(prefix + "x%5C..%5Cother.exe"), notOfficial},
      {"escaped backslash in lower case", command(prefix + "x%5c1.exe"), notOfficial},
      {"backslash", command(prefix + "x\\..\\other.exe"), notOfficial},
      {"double-escaped dot-dot", command(prefix + "x/%252e%252e/other.exe"), notOfficial},
      {"double-escaped slash", command(prefix + "x%252F..%252Fother.exe"), notOfficial},
      {"escaped percent sign alone", command(prefix + "1%25.exe"), notOfficial},
      {"path parameter", command(prefix + "1.exe;jsessionid=x"), notOfficial},
      {"path parameter hiding dot-dot", command(prefix + "x;/../other.exe"), notOfficial},
      {"semicolon in the last segment", command(prefix + "1;"), notOfficial},
      {"escaped semicolon", command(prefix + "1.exe%3Bv=2"), notOfficial},
      {"escaped semicolon in lower case", command(prefix + "1.exe%3bv=2"), notOfficial},
      {"malformed escape", command(prefix + "%zz"), notOfficial},
      {"escape cut short", command(prefix + "%4"), notOfficial},
      {"control character", command(prefix + "1\n.exe"), notOfficial},
      {"blank in the host", command("https://downloads korvel/downloads/korvel-agent-1.exe"), notOfficial},
      {"bad URL and a short digest", command("https://x/%zz", "0123456789"), notOfficial},

      {"63 digits", command(goodURL, goodDigest.substr(1)), badChecksum},
      {"65 digits", command(goodURL, goodDigest + "0"), badChecksum},
      {"a g among 64", command(goodURL, "g" + goodDigest.substr(1)), badChecksum},
      {"empty digest", command(goodURL, ""), badChecksum},
      {"digest with blanks", command(goodURL, " " + goodDigest.substr(2) + " "), badChecksum},
      {"upper-case digest", command(goodURL, "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"), ""},
  };
  for (const auto& c : cases) {
    auto result = validateUpdateCommand(c.cmd);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds none.
      EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error().message();
      continue;
    }
    // Must be an ASSERT: after a wrongly accepted row the next lines would call error() on a
    // success.
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().message(), c.error) << c.what;
    // updateDownloadUrl makes a new error instead of passing on the one parseUrl gave; a wrapped
    // parser error would show up here as a cause.
    EXPECT_EQ(result.error().cause(), nullptr) << c.what << ": the error wraps nothing";
  }
  auto absent = validateUpdateCommand(nullptr);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), invalidCommand);
}

TEST(ValidateUpdateCommandTest, AnotherHostCanBeNamed) {
  // The port belongs to the name to match: rawHost is "localhost:8443" as written, and requestHost
  // puts the same text together again from host and port.
  auto local = command("https://localhost:8443/downloads/korvel-agent-1.exe");
  EXPECT_TRUE(validateUpdateCommand(&local, "localhost:8443").has_value());
  EXPECT_FALSE(validateUpdateCommand(&local).has_value());
}

// The download asks for the path the check judged: the escaped path, as
// written when that is a valid escaping, otherwise escaped anew from its
// decoded form; an empty query or fragment mark is not sent.
TEST(UpdateDownloadUrlTest, IsTheJudgedUrlInTheFormItIsRequested) {
  const std::string prefix = "https://" + host + "/downloads/korvel-agent-";
  // The second member is the request target expected for the first. In the last row the blank
  // makes the written path an invalid escaping, so it is decoded and escaped anew: "%64" turns
  // into "d", the blank into "%20", and the path then passes the prefix check. Without the blank,
  // "%64" would stay as written and the URL would be refused.
  const std::pair<std::string, std::string> cases[] = {
      {goodURL, "/downloads/korvel-agent-1.2.3.exe"},
      {goodURL + "?#", "/downloads/korvel-agent-1.2.3.exe"},
      {prefix + "%31.2%7E3", "/downloads/korvel-agent-%31.2%7E3"},
      {prefix + "1 .exe", "/downloads/korvel-agent-1%20.exe"},
      {prefix + "caf\xc3\xa9", "/downloads/korvel-agent-caf%C3%A9"},
      {"https://" + host + "/%64ownloads/korvel-agent-1 .exe", "/downloads/korvel-agent-1%20.exe"},
  };
  for (const auto& [text, target] : cases) {
    auto url = updateDownloadUrl(command(text), host);
    ASSERT_TRUE(url.has_value()) << text << ": " << url.error().message();
    EXPECT_EQ(url->scheme, "https") << text;
    // The URL names no port, as the check demands, so the 443 here comes from the https default.
    EXPECT_EQ(url->hostPort(), host + ":443") << text;
    EXPECT_EQ(url->target(), target) << text;
    EXPECT_TRUE(downloadTargetIsOfficial(*url, host).has_value()) << text;
  }
}

// A redirect target is judged as the client resolved it, in the form the
// next request carries: the path escaped for the request line as written.
TEST(UpdateDownloadUrlTest, RedirectTargetsAreJudgedAsRequested) {
  // Relative locations resolve against this path: "korvel-agent-2.exe" takes the place of the last
  // segment and becomes "/downloads/korvel-agent-2.exe".
  auto base = parseUrl(goodURL);
  ASSERT_TRUE(base.has_value());
  struct Case {
    std::string location;
    // Two spellings come out otherwise than in a command. An empty port passes, since requestHost
    // adds ":" only when there is a port. "/%64ownloads/korvel-agent-2 x.exe" fails, since no step
    // here decodes the path and escapes it anew as updateDownloadUrl does, so the prefix is
    // compared with "/%64ownloads".
    bool official;
  } cases[] = {
      {"/downloads/korvel-agent-2.exe", true},
      {"korvel-agent-2.exe", true},
      {"https://" + host + "/downloads/korvel-agent-2 x.exe", true},
      {"https://" + host + ":/downloads/korvel-agent-2.exe", true},  // sent as the host alone
      {"/downloads/korvel-agent-2.exe?", true},
      {"/downloads/korvel-agent-2.exe#", true},
      {"/%64ownloads/korvel-agent-2 x.exe", false},  // sent with the escape as written
      {"/downloads/korvel-agent-x/../../private.exe", false},
      {"/downloads/korvel-agent-x/%2e%2e/private.exe", false},
      {"/downloads/korvel-agent-x%2F..%2Fprivate.exe", false},
      {"/downloads/korvel-agent-x/%252e%252e/private.exe", false},
      {"/downloads/korvel-agent-2.exe;x=1", false},
      {"/downloads/korvel-agent-x\\..\\private.exe", false},
      {"/downloads/korvel-agent-2.exe?a", false},
      {"/downloads/korvel-agent-2.exe#a", false},
      {"https://" + host + ":443/downloads/korvel-agent-2.exe", false},
      {"https://" + upper(host) + "/downloads/korvel-agent-2.exe", false},
      {"https://u@" + host + "/downloads/korvel-agent-2.exe", false},
      {"http://" + host + "/downloads/korvel-agent-2.exe", false},
      {"https:" + host + "/downloads/korvel-agent-2.exe", false},
  };
  for (const auto& c : cases) {
    auto target = resolveUrl(*base, c.location);
    // Resolving has to succeed for the refused rows too; otherwise a row could look refused though
    // downloadTargetIsOfficial never saw it.
    ASSERT_TRUE(target.has_value()) << c.location << ": " << target.error().message();
    auto official = downloadTargetIsOfficial(*target, host);
    EXPECT_EQ(official.has_value(), c.official) << c.location;
    if (!official) {
      EXPECT_EQ(official.error().message(), notOfficial) << c.location;
    }
  }
}

}  // namespace
}  // namespace korvel
