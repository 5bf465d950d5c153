#include "update/publisher_windows.h"

#include <gtest/gtest.h>
#include <wintrust.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

using State = FileSignature::State;

// The decision Wine cannot show: its WinVerifyTrust never checks a chain or
// revocation, so the answers of a real Windows are given here.
TEST(JudgeTrustAnswers, RevokedIsRefusedUnreachableRevocationIsLetPass) {
  const std::string signer = "CN=Korvel Labs, O=Korvel Labs, C=DE";
  const TrustAnswer verified{ERROR_SUCCESS, ERROR_SUCCESS, signer};
  struct Case {
    const char* name;
    TrustAnswer checked;
    std::optional<TrustAnswer> unchecked;
    State state;
    const char* problemHas;  // for invalid ones; for valid ones, whether a note is due ("note")
  };
  const std::vector<Case> cases = {
      {"verified with revocation", verified, std::nullopt, State::valid, ""},
      {"revocation failure, the rest verifies", {CERT_E_REVOCATION_FAILURE, 0, ""}, verified, State::valid, "note"},
      {"revocation server offline, the rest verifies",
       {CRYPT_E_REVOCATION_OFFLINE, 0, ""},
       verified,
       State::valid,
       "note"},
      {"revoked (certificate error)", {CERT_E_REVOKED, 0, ""}, std::nullopt, State::invalid, "revoked"},
      {"revoked (crypt error)", {CRYPT_E_REVOKED, 0, ""}, std::nullopt, State::invalid, "revoked"},
      {"revoked, even with a verifying second answer", {CERT_E_REVOKED, 0, ""}, verified, State::invalid, "revoked"},
      {"revocation failure, untrusted root beyond it",
       {CERT_E_REVOCATION_FAILURE, 0, ""},
       TrustAnswer{CERT_E_UNTRUSTEDROOT, 0, ""},
       State::invalid,
       "does not trust"},
      {"revocation offline, changed file beyond it",
       {CRYPT_E_REVOCATION_OFFLINE, 0, ""},
       TrustAnswer{TRUST_E_BAD_DIGEST, 0, ""},
       State::invalid,
       "changed after it was signed"},
      {"revocation failure, no second answer",
       {CERT_E_REVOCATION_FAILURE, 0, ""},
       std::nullopt,
       State::invalid,
       "revocation"},
      {"revocation failure, signer unreadable",
       {CERT_E_REVOCATION_FAILURE, 0, ""},
       TrustAnswer{ERROR_SUCCESS, 0, ""},
       State::invalid,
       "cannot be read"},
      {"no revocation check possible is not offline",
       {CRYPT_E_NO_REVOCATION_CHECK, 0, ""},
       verified,
       State::invalid,
       "0x80092012"},
      {"expired", {CERT_E_EXPIRED, 0, ""}, std::nullopt, State::invalid, "expired"},
      {"changed file", {TRUST_E_BAD_DIGEST, 0, ""}, std::nullopt, State::invalid, "changed after it was signed"},
      {"no signature",
       {TRUST_E_NOSIGNATURE, static_cast<DWORD>(TRUST_E_NOSIGNATURE), ""},
       std::nullopt,
       State::none,
       ""},
      {"signature unreadable",
       {TRUST_E_NOSIGNATURE, static_cast<DWORD>(CRYPT_E_BAD_MSG), ""},
       std::nullopt,
       State::invalid,
       "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileSignature judged = judgeTrustAnswers(c.checked, c.unchecked);
    EXPECT_EQ(judged.state, c.state);
    if (c.state == State::valid) {
      EXPECT_EQ(judged.publisher, signer);
      EXPECT_EQ(judged.note.empty(), std::string(c.problemHas).empty()) << judged.note;
      if (!judged.note.empty()) EXPECT_NE(judged.note.find("revocation"), std::string::npos) << judged.note;
    } else if (c.state == State::invalid) {
      EXPECT_NE(judged.problem.find(c.problemHas), std::string::npos) << judged.problem;
      EXPECT_TRUE(judged.note.empty());
    }
  }
}

TEST(JudgeTrustAnswers, OnlyAnUnreachableRevocationServerAsksAgain) {
  for (LONG status : {CERT_E_REVOCATION_FAILURE, CRYPT_E_REVOCATION_OFFLINE}) EXPECT_TRUE(revocationUnchecked(status));
  for (LONG status : {LONG{ERROR_SUCCESS}, CERT_E_REVOKED, CRYPT_E_REVOKED, CRYPT_E_NO_REVOCATION_CHECK,
                      CERT_E_UNTRUSTEDROOT, TRUST_E_NOSIGNATURE}) {
    EXPECT_FALSE(revocationUnchecked(status)) << status;
  }
}

}  // namespace
}  // namespace korvel
