#include "pairing/pairing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/path.h"
#include "base/temp_dir_testing.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Paths come back in the platform's notation; the cases are written with
// "/" and compared in that form.
std::string slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

TEST(PairingPaths, BesideTheStateFile) {
  struct Case {
    const char* statePath;
    const char* codePath;
    const char* imagePath;
  };
  const Case cases[] = {
      {"/srv/korvel/agent.json", "/srv/korvel/pairing-code.txt", "/srv/korvel/pairing-qr.png"},
      {"state/custom-name", "state/pairing-code.txt", "state/pairing-qr.png"},
      {"state//sub/../agent.json", "state/pairing-code.txt", "state/pairing-qr.png"},
      {"agent.json", "pairing-code.txt", "pairing-qr.png"},
      {"./agent.json", "pairing-code.txt", "pairing-qr.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slashes(pairingCodePath(c.statePath)), c.codePath) << c.statePath;
    EXPECT_EQ(slashes(pairingQRCodePath(c.statePath)), c.imagePath) << c.statePath;
  }
}

TEST(PairingPayload, PlainConcatenation) {
  struct Case {
    const char* code;
    const char* payload;
  };
  const Case cases[] = {
      {"ABC123", "korvel://pair?code=ABC123"},
      {"  a b  ", "korvel://pair?code=  a b  "},
      {"a&b#c?d=e%20", "korvel://pair?code=a&b#c?d=e%20"},
      {"Grüße", "korvel://pair?code=Grüße"},
      {"", "korvel://pair?code="},
  };
  for (const auto& c : cases) EXPECT_EQ(pairingPayload(c.code), c.payload) << c.code;
}

// Codes that count as no code: empty or Unicode white space only.
const char* const blankCodes[] = {"", "   ", "\t\r\n", "\xC2\xA0", "\xE2\x80\x83\xE3\x80\x80"};

// The image of a 6-character code as these choices make it, byte for byte;
// every platform must write exactly this file.
const char* const goldenImageABC123 =
    "89504e470d0a1a0a0000000d49484452000001080000010801000000008b8d575200000015744558"
    "74536f667477617265006b6f7276656c2d6167656e748ecb183d000000da494441544889edd65b0e"
    "c2300c44d1d9ffa68d8ac78e2bb5b080eb2019e29caf511e28fe0dad58b162c5bb508e6b76158d0e"
    "53389a5a3b1daab8da8a4cebde818bc8b856c8b5105bb8e626aa35aef0fd3a3e2f773243dc46e755"
    "739ea89c8ee9fdc414bdacba5f0e618a505f2dead0b822df1ed74e8b2aea29f6de192f3356446635"
    "a39b3b8825bc6ed18b58e11a8ead4f1355d47f34a7a4ca2da0a227d27983ee3b0825343332eb0e51"
    "449c8c6a2b758c44e194ac1ecf1c50e45192ecf062e4d6df4ce15a59c9d70c55cc967f7f03848a9f"
    "63c58a152b9ec707886c31219d058df40000000049454e44ae426082";

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Width of a PNG from its IHDR chunk, or 0 when the bytes are no PNG.
uint32_t pngWidth(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0 || png.compare(12, 4, "IHDR") != 0) return 0;
  uint32_t width = 0;
  for (size_t i = 16; i < 20; ++i) width = (width << 8) | static_cast<unsigned char>(png[i]);
  return width;
}

class PairingFiles : public testing::Test {
 protected:
  void SetUp() override {
    state_ = at("agent.json");
    codePath_ = pairingCodePath(state_);
    imagePath_ = pairingQRCodePath(state_);
  }

  std::string at(const std::string& name) const { return joinPath(dir_.string(), name); }

  static std::string contentOf(const std::string& path) {
    auto content = readFile(path);
    return content ? *content : "<" + content.error().message() + ">";
  }

  ScopedTempDir temp_{"pairing"};
  const fs::path dir_ = temp_.path();
  std::string state_, codePath_, imagePath_;
};

TEST_F(PairingFiles, CodeFileHoldsTheCodeAndOneLineFeed) {
  for (const std::string code : {"ABC123", "  spaced  ", "a&b#c d", "Grüße", "\\x1b[31m"}) {
    ASSERT_TRUE(publishPairingCode(codePath_, code).has_value()) << code;
    EXPECT_EQ(contentOf(codePath_), code + "\n");
  }
  // A shorter code after a longer one leaves nothing of the longer behind.
  ASSERT_TRUE(publishPairingCode(codePath_, "A LONG FIRST CODE").has_value());
  ASSERT_TRUE(publishPairingCode(codePath_, "B2").has_value());
  EXPECT_EQ(contentOf(codePath_), "B2\n");
}

// A code that would reach an operator's terminal with escape sequences,
// line breaks or reordering controls is not written, and the error shows it
// escaped; the file of the previous code is removed, so it never disagrees
// with the image, which no terminal shows and which is still published.
TEST_F(PairingFiles, CodesHoldingControlCharactersAreNotWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"AB\x1b[2JCD", "\"AB\\x1b[2JCD\""},
      {"AB\r\nCD", "\"AB\\r\\nCD\""},
      {"  spaced\t", "\"  spaced\\t\""},
      {std::string("AB\0CD", 5), "\"AB\\x00CD\""},
      {"AB\x7f", "\"AB\\x7f\""},
      {"AB\xC2\x9B"
       "31m",
       "\"AB\\u009b31m\""},
      {"AB\xE2\x80\xAE"
       "DC",
       "\"AB\\u202eDC\""},
      {"AB\xE2\x81\xA6"
       "DC",
       "\"AB\\u2066DC\""},
      {"AB\xFF", "\"AB\\xff\""},
  };
  for (const auto& [code, shown] : cases) {
    SCOPED_TRACE(shown);
    ASSERT_TRUE(publishPairingArtifacts(state_, "OLD123").has_value());
    const std::string oldImage = contentOf(imagePath_);
    auto published = publishPairingArtifacts(state_, code);
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error().message(),
              "pairing code " + shown + " holds control characters; " + codePath_ + " not written");
    EXPECT_FALSE(pathExists(codePath_)) << "the previous code's file is left";
    EXPECT_NE(contentOf(imagePath_), oldImage);
  }
}

TEST_F(PairingFiles, CodeFileCreatesItsFolder) {
  const std::string path = at("x/y/pairing-code.txt");
  ASSERT_TRUE(publishPairingCode(path, "ABC123").has_value());
  EXPECT_EQ(contentOf(path), "ABC123\n");
}

TEST_F(PairingFiles, BlankCodeRemovesTheCodeFile) {
  for (const char* blank : blankCodes) {
    ASSERT_TRUE(publishPairingCode(codePath_, "ABC123").has_value());
    ASSERT_TRUE(publishPairingCode(codePath_, blank).has_value());
    EXPECT_FALSE(pathExists(codePath_)) << "blank code '" << blank << "'";
    EXPECT_TRUE(publishPairingCode(codePath_, blank).has_value()) << "a missing file is no error";
  }
}

TEST_F(PairingFiles, CodeFileFolderErrorIsReturnedUnchanged) {
  ASSERT_TRUE(writeFile(at("plain"), "x").has_value());
  const std::string path = joinPath(at("plain"), "pairing-code.txt");
  auto published = publishPairingCode(path, "ABC123");
  ASSERT_FALSE(published.has_value());
  auto direct = makeDirs(at("plain"));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(published.error().message(), direct.error().message());
}

TEST_F(PairingFiles, PublishWritesBothFiles) {
  struct Case {
    std::string code;
    uint32_t imageWidth;
  };
  const Case cases[] = {
      {"A", 264},                   // 20 bytes: version 2
      {"ABC123", 264},              // 25 bytes: version 2
      {"ABCDEFG", 264},             // 26 bytes: the most version 2 holds
      {"ABCDEFGH", 296},            // version 3
      {"ABCDEFGHIJ", 296},          // version 3
      {std::string(23, 'Z'), 296},  // 42 bytes: the most version 3 holds
      {std::string(24, 'Z'), 328},  // version 4
      {" a&b #c?d ", 296},          // blanks and URI characters stay as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(publishPairingArtifacts(state_, c.code).has_value());
    EXPECT_EQ(contentOf(codePath_), c.code + "\n");
    EXPECT_EQ(pngWidth(contentOf(imagePath_)), c.imageWidth);
  }
}

TEST_F(PairingFiles, ImageBytesArePinned) {
  ASSERT_TRUE(publishPairingArtifacts(state_, "ABC123").has_value());
  EXPECT_EQ(hex(contentOf(imagePath_)), goldenImageABC123);
}

TEST_F(PairingFiles, BlankCodeRemovesBothFiles) {
  for (const char* blank : blankCodes) {
    ASSERT_TRUE(publishPairingArtifacts(state_, "ABC123").has_value());
    ASSERT_TRUE(publishPairingArtifacts(state_, blank).has_value());
    EXPECT_FALSE(pathExists(codePath_)) << "blank code '" << blank << "'";
    EXPECT_FALSE(pathExists(imagePath_)) << "blank code '" << blank << "'";
  }
  EXPECT_TRUE(publishPairingArtifacts(state_, "").has_value()) << "neither file exists";
  EXPECT_TRUE(publishPairingArtifacts(at("missing/folder/agent.json"), "").has_value()) << "nor their folder";
}

TEST_F(PairingFiles, PublishCreatesTheStateFolder) {
  const std::string state = at("new/deeper/agent.json");
  ASSERT_TRUE(publishPairingArtifacts(state, "ABC123").has_value());
  EXPECT_EQ(contentOf(pairingCodePath(state)), "ABC123\n");
  EXPECT_EQ(pngWidth(contentOf(pairingQRCodePath(state))), 264u);
}

// A state path with no folder puts both files in the working directory.
TEST_F(PairingFiles, StatePathWithoutFolder) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  auto published = publishPairingArtifacts("agent.json", "ABC123");
  auto codeContent = contentOf("pairing-code.txt");
  bool imageThere = pathExists("pairing-qr.png");
  auto removed = publishPairingArtifacts("agent.json", "");
  bool leftAfterRemoval = pathExists("pairing-code.txt") || pathExists("pairing-qr.png");
  fs::current_path(previous);

  ASSERT_TRUE(published.has_value()) << published.error().message();
  EXPECT_EQ(codeContent, "ABC123\n");
  EXPECT_TRUE(imageThere);
  EXPECT_TRUE(removed.has_value());
  EXPECT_FALSE(leftAfterRemoval);
}

TEST_F(PairingFiles, CodeTooLongForAnySymbol) {
  // 19 bytes of prefix plus 2,312 fill version 40 at level M exactly.
  ASSERT_TRUE(publishPairingArtifacts(state_, std::string(2312, 'L')).has_value());
  EXPECT_EQ(pngWidth(contentOf(imagePath_)), 1480u);
  ASSERT_TRUE(publishPairingArtifacts(state_, "").has_value());

  auto published = publishPairingArtifacts(state_, std::string(2313, 'L'));
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().message(), "encode pairing QR code: text too long to encode as QR");
  ASSERT_NE(published.error().cause(), nullptr);
  EXPECT_EQ(published.error().cause()->message(), "text too long to encode as QR");
  EXPECT_FALSE(pathExists(codePath_));
  EXPECT_FALSE(pathExists(imagePath_));
}

TEST_F(PairingFiles, StateFolderCannotBeCreated) {
  ASSERT_TRUE(writeFile(at("plain"), "x").has_value());
  auto published = publishPairingArtifacts(joinPath(at("plain"), "agent.json"), "ABC123");
  ASSERT_FALSE(published.has_value());
  auto direct = makeDirs(at("plain"));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(published.error().message(), "create agent state directory: " + direct.error().message());
  ASSERT_NE(published.error().cause(), nullptr);
  EXPECT_EQ(published.error().cause()->message(), direct.error().message());
}

// The image is written first: when it cannot be, the text file is not
// written either, and the error of the replace comes back as it is.
TEST_F(PairingFiles, ImageCannotBeWritten) {
  ASSERT_TRUE(makeDirs(imagePath_).has_value());
  auto published = publishPairingArtifacts(state_, "ABC123");
  ASSERT_FALSE(published.has_value());
  auto direct = replaceFile(imagePath_, "x");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(published.error().message(), direct.error().message());
  EXPECT_FALSE(pathExists(codePath_));
}

TEST_F(PairingFiles, RemovalErrors) {
  // A folder where the text file should be: removal stops there and the
  // image stays.
  ASSERT_TRUE(publishPairingArtifacts(state_, "ABC123").has_value());
  ASSERT_TRUE(removeFile(codePath_).has_value());
  ASSERT_TRUE(makeDirs(joinPath(codePath_, "inside")).has_value());
  EXPECT_FALSE(publishPairingArtifacts(state_, "").has_value());
  EXPECT_TRUE(pathExists(imagePath_));
  fs::remove_all(fs::path(codePath_));

  // A folder where the image should be: the text file is gone, the error
  // is returned.
  ASSERT_TRUE(publishPairingCode(codePath_, "ABC123").has_value());
  ASSERT_TRUE(removeFile(imagePath_).has_value());
  ASSERT_TRUE(makeDirs(joinPath(imagePath_, "inside")).has_value());
  EXPECT_FALSE(publishPairingArtifacts(state_, "").has_value());
  EXPECT_FALSE(pathExists(codePath_));
}

TEST_F(PairingFiles, RepublishReplacesBothFiles) {
  ASSERT_TRUE(publishPairingArtifacts(state_, "A-MUCH-LONGER-CODE").has_value());
  ASSERT_TRUE(publishPairingArtifacts(state_, "ABC123").has_value());
  EXPECT_EQ(contentOf(codePath_), "ABC123\n");
  EXPECT_EQ(hex(contentOf(imagePath_)), goldenImageABC123);
}

}  // namespace
}  // namespace korvel
