#include "update/publisher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/temp_dir_testing.h"
#include "update/publisher_testing.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using State = FileSignature::State;

const std::string korvel = "CN=Korvel Agent Publisher, O=Korvel GmbH, L=Berlin, C=DE";
const std::string korvelUS = "CN=Korvel Agent Publisher, O=Korvel GmbH, L=Berlin, C=US";
const std::string other = "CN=Other Publisher, O=Other Ltd, C=GB";
const std::string badDigest = "the file was changed after it was signed (0x80096010)";

FileSignature valid(const std::string& publisher) { return {State::valid, publisher, ""}; }
FileSignature invalid(const std::string& publisher, const std::string& problem) {
  return {State::invalid, publisher, problem};
}
const FileSignature none{};

// Every pairing of the running agent's signature with the update's that
// matters: the check only binds a signed agent, and then only a valid
// signature under the very same subject passes.
TEST(JudgeUpdatePublisherTest, OnlyAValidSignatureOfTheSamePublisherPasses) {
  const std::string refused = "update is not signed by the agent's publisher: ";
  struct Case {
    const char* name;
    FileSignature agent, update;
    std::string error;  // empty: accepted
    bool checked;
  } cases[] = {
      {"unsigned agent, unsigned update", none, none, "", false},
      {"unsigned agent, update of another publisher", none, valid(other), "", false},
      {"unsigned agent, damaged update", none, invalid(korvel, badDigest), "", false},
      {"same publisher", valid(korvel), valid(korvel), "", true},
      {"unsigned update", valid(korvel), none, refused + "it carries no signature", false},
      {"another publisher", valid(korvel), valid(other),
       refused + "it is signed by \"" + other + "\", the agent by \"" + korvel + "\"", false},
      {"same publisher, signature damaged by one byte", valid(korvel), invalid(korvel, badDigest),
       refused + "its signature does not verify: " + badDigest, false},
      {"same subject from a root nobody trusts", valid(korvel),
       invalid(korvel, "its certificate chain ends in a root this system does not trust (0x800b0109)"),
       refused + "its signature does not verify: its certificate chain ends in a root this system does not trust "
                 "(0x800b0109)",
       false},
      {"one attribute of the subject differs", valid(korvel), valid(korvelUS),
       refused + "it is signed by \"" + korvelUS + "\", the agent by \"" + korvel + "\"", false},
      // The agent's certificate expired since it was installed: its subject
      // still names whom to require, and the update must verify on its own.
      {"agent's own signature expired, update valid", invalid(korvel, "expired (0x800b0101)"), valid(korvel), "", true},
      {"agent's own signature expired, update expired too", invalid(korvel, "expired (0x800b0101)"),
       invalid(korvel, "expired (0x800b0101)"), refused + "its signature does not verify: expired (0x800b0101)", false},
      {"agent's own signer unreadable", invalid("", "the signature cannot be read (0x800b0100)"), valid(korvel),
       "check update publisher: the agent's own signature cannot be read: the signature cannot be read "
       "(0x800b0100)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = judgeUpdatePublisher(c.agent, c.update);
    if (c.error.empty()) {
      ASSERT_TRUE(verdict.has_value()) << verdict.error().message();
      EXPECT_EQ(verdict->checked, c.checked);
      EXPECT_EQ(verdict->publisher, c.checked ? korvel : "");
    } else {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error().message(), c.error);
    }
  }
}

class AdmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = dir_.at("korvel-agent.exe");
    staged_ = agent_ + ".update";
    ASSERT_TRUE(writeFile(agent_, "running agent", executableMode).has_value());
    ASSERT_TRUE(writeFile(staged_, "new build", executableMode).has_value());
    setLogSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { setLogSink({}); }

  ScopedTempDir dir_{"publisher"};
  std::string agent_, staged_;
  std::vector<std::string> lines_;
};

// A refused update goes the way of a digest that does not match: its staged
// file is removed. An accepted one stays for the helper, and an unsigned
// agent says once that nothing was compared.
TEST_F(AdmitTest, RefusedStagedFileIsRemoved) {
  struct Case {
    const char* name;
    std::map<std::string, FileSignature> answers;
    bool admitted;
    size_t logLines;
  } cases[] = {
      {"same publisher", {{agent_, valid(korvel)}, {staged_, valid(korvel)}}, true, 0},
      {"unsigned agent", {{staged_, valid(other)}}, true, 1},
      {"unsigned update", {{agent_, valid(korvel)}}, false, 0},
      {"other publisher", {{agent_, valid(korvel)}, {staged_, valid(other)}}, false, 0},
      {"damaged", {{agent_, valid(korvel)}, {staged_, invalid(korvel, badDigest)}}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFile(staged_, "new build", executableMode).has_value());
    lines_.clear();
    ScriptedSignatures reader(c.answers);
    auto admitted = admitStagedUpdate(agent_, staged_, reader);
    EXPECT_EQ(admitted.has_value(), c.admitted);
    if (!admitted) {
      EXPECT_TRUE(admitted.error().message().starts_with(notSignedByPublisherMessage));
    }
    EXPECT_EQ(pathExists(staged_), c.admitted);
    EXPECT_EQ(readFile(agent_).value_or(""), "running agent");
    ASSERT_EQ(lines_.size(), c.logLines);
    if (c.logLines == 1) {
      EXPECT_TRUE(lines_[0].ends_with(" The agent's executable is not signed; the update's publisher is not checked\n"))
          << lines_[0];
    }
  }
}

// Where executables carry no signature the reader says so for every file,
// so the update path stays what it is without signatures.
TEST_F(AdmitTest, PlatformReaderOnUnsignedFiles) {
  // This test program is a real executable, built unsigned.
  auto self = executablePath();
  ASSERT_TRUE(self.has_value());
  fs::copy_file(*self, agent_, fs::copy_options::overwrite_existing);
  fs::copy_file(*self, staged_, fs::copy_options::overwrite_existing);
  auto reader = platformSignatureReader();
  const FileSignature agent = reader->read(agent_);
  EXPECT_EQ(agent.state, State::none) << agent.problem;
  EXPECT_TRUE(admitStagedUpdate(agent_, staged_, *reader).has_value());
  EXPECT_TRUE(pathExists(staged_));
  ASSERT_EQ(lines_.size(), 1u);
}

}  // namespace
}  // namespace korvel
