// What only a POSIX host shows: the modes of the files and folders, and
// that a real scanner (zbarimg) reads every image back to its payload.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/path.h"
#include "base/temp_dir_testing.h"
#include "pairing/pairing.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

class PairingPosix : public testing::Test {
 protected:
  std::string at(const std::string& name) const { return joinPath(dir_.string(), name); }

  static unsigned modeOf(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  ScopedTempDir temp_{"pairing-posix"};
  const fs::path dir_ = temp_.path();
};

TEST_F(PairingPosix, ModesOfCreatedFilesAndFolders) {
  const mode_t previous = ::umask(022);
  const std::string state = at("made/here/agent.json");
  auto published = publishPairingArtifacts(state, "ABC123");
  ::umask(previous);
  ASSERT_TRUE(published.has_value()) << published.error().message();
  EXPECT_EQ(modeOf(at("made")), 0700u);
  EXPECT_EQ(modeOf(at("made/here")), 0700u);
  EXPECT_EQ(modeOf(pairingCodePath(state)), 0600u);
  EXPECT_EQ(modeOf(pairingQRCodePath(state)), 0600u);

  // Files that already exist keep the permissions someone gave them.
  ASSERT_EQ(::chmod(pairingCodePath(state).c_str(), 0640), 0);
  ASSERT_EQ(::chmod(pairingQRCodePath(state).c_str(), 0644), 0);
  ASSERT_TRUE(publishPairingArtifacts(state, "XYZ789").has_value());
  EXPECT_EQ(modeOf(pairingCodePath(state)), 0640u);
  EXPECT_EQ(modeOf(pairingQRCodePath(state)), 0644u);
}

// Runs zbarimg on an image and returns what it decoded. -Sbinary makes it
// print the symbol's bytes as they are: without it, zbar guesses a
// character set for byte-mode data without an ECI designator, and short
// UTF-8 texts such as "é" come out as other characters.
std::optional<std::string> scan(const std::string& image) {
  std::string command = "zbarimg --nodbus --raw -q -Sbinary '" + image + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

bool haveZbarimg() { return std::system("zbarimg --version >/dev/null 2>&1") == 0; }

TEST_F(PairingPosix, ScannerReadsThePayloadBack) {
  if (!haveZbarimg()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  const std::string codes[] = {
      "ABC123",
      "a b&c#d?e",
      "  spaced  ",
      "%20+=;/",
      "Grüße",
      "é",
      "naïve café",
      "Ωmega",
      "配对码",
      std::string(23, 'Q'),   // version 3, the largest the pairing codes normally reach
      std::string(150, 'r'),  // version 7 and up carry version information
      std::string(1000, 's'),
  };
  const std::string state = at("agent.json");
  for (const auto& code : codes) {
    SCOPED_TRACE(code.size() > 40 ? std::to_string(code.size()) + " bytes" : code);
    ASSERT_TRUE(publishPairingArtifacts(state, code).has_value());
    auto decoded = scan(pairingQRCodePath(state));
    ASSERT_TRUE(decoded.has_value()) << "zbarimg found no symbol";
    EXPECT_EQ(*decoded, pairingPayload(code));
  }
}

// A link planted at either file's name (the agent often runs as root) is
// replaced by a plain file of mode 0600: what it points to is neither
// written nor lends its mode.
TEST_F(PairingPosix, PlantedLinksAreReplacedNotFollowed) {
  const std::string state = at("agent.json");
  const std::string victims[] = {at("victim-code"), at("victim-image")};
  for (const auto& victim : victims) {
    ASSERT_TRUE(writeFile(victim, "precious", 0644).has_value());
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  }
  fs::create_symlink(victims[0], pairingCodePath(state));
  fs::create_symlink(victims[1], pairingQRCodePath(state));
  ASSERT_TRUE(publishPairingArtifacts(state, "ABC123").has_value());
  for (const auto& file : {pairingCodePath(state), pairingQRCodePath(state)}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(modeOf(file), 0600u);
  }
  EXPECT_EQ(readFile(pairingCodePath(state)).value_or(""), "ABC123\n");
  for (const auto& victim : victims) {
    EXPECT_EQ(readFile(victim).value_or(""), "precious");
    EXPECT_EQ(modeOf(victim), 0644u);
  }
}

}  // namespace
}  // namespace korvel
