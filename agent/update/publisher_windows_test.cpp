#include "update/publisher_windows.h"

#include <gtest/gtest.h>
#include <wintrust.h>

#include <optional>
#include <string>

namespace korvel {
namespace {

using State = FileSignature::State;

// The decision Wine cannot show: its WinVerifyTrust never checks a chain or
// revocation, so the answers of a real Windows are given here.
TEST(JudgeTrustAnswers, RevokedIsRefusedUnreachableRevocationIsLetPass) {
  const std::string signer = "CN=Korvel Labs, O=Korvel Labs, C=DE";
  const TrustAnswer verified{ERROR_SUCCESS, ERROR_SUCCESS, signer};
  auto answer = [](LONG status, DWORD detail = 0) { return TrustAnswer{status, detail, "", std::nullopt}; };
  // Revocation not checked, the chains' elements showing `bits`.
  auto unknownWith = [&](LONG status, DWORD bits) { return TrustAnswer{status, 0, signer, bits}; };
  constexpr DWORD offline = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  // `has`: for an invalid signature, text its problem holds; for a valid
  // one, non-empty when a note on revocation is due.
  auto expect = [&](const char* name, const TrustAnswer& checked, const std::optional<TrustAnswer>& unchecked,
                    State state, const std::string& has) {
    SCOPED_TRACE(name);
    const FileSignature judged = judgeTrustAnswers(checked, unchecked);
    EXPECT_EQ(judged.state, state);
    if (state == State::valid) {
      EXPECT_EQ(judged.publisher, signer);
      EXPECT_EQ(judged.note.empty(), has.empty()) << judged.note;
      EXPECT_EQ(judged.note.empty(), judged.note.find("revocation") == std::string::npos) << judged.note;
    } else if (state == State::invalid) {
      EXPECT_NE(judged.problem.find(has), std::string::npos) << judged.problem;
      EXPECT_TRUE(judged.note.empty());
    }
  };
  expect("verified with revocation", verified, std::nullopt, State::valid, "");
  expect("revocation failure, the rest verifies", unknownWith(CERT_E_REVOCATION_FAILURE, offline), verified,
         State::valid, "note");
  expect("revocation server offline, the rest verifies", unknownWith(CRYPT_E_REVOCATION_OFFLINE, offline), verified,
         State::valid, "note");
  expect("revocation unknown only", unknownWith(CERT_E_REVOCATION_FAILURE, CERT_TRUST_REVOCATION_STATUS_UNKNOWN),
         verified, State::valid, "note");
  // One answer for the whole chain: a revoked element behind an offline one.
  expect("revoked element behind an unreachable server",
         unknownWith(CERT_E_REVOCATION_FAILURE, offline | CERT_TRUST_IS_REVOKED), verified, State::invalid, "revoked");
  expect("revoked element behind an offline answer", unknownWith(CRYPT_E_REVOCATION_OFFLINE, CERT_TRUST_IS_REVOKED),
         verified, State::invalid, "revoked");
  expect("another chain error beside the unknown revocation",
         unknownWith(CERT_E_REVOCATION_FAILURE, offline | CERT_TRUST_IS_UNTRUSTED_ROOT), verified, State::invalid,
         "more than an unknown revocation");
  expect("chains that cannot be read", answer(CERT_E_REVOCATION_FAILURE), verified, State::invalid, "cannot be read");
  expect("revoked (certificate error)", answer(CERT_E_REVOKED), std::nullopt, State::invalid, "revoked");
  expect("revoked (crypt error)", answer(CRYPT_E_REVOKED), std::nullopt, State::invalid, "revoked");
  expect("revoked, even with a verifying second answer", answer(CERT_E_REVOKED), verified, State::invalid, "revoked");
  expect("revocation failure, untrusted root beyond it", unknownWith(CERT_E_REVOCATION_FAILURE, offline),
         answer(CERT_E_UNTRUSTEDROOT), State::invalid, "does not trust");
  expect("revocation offline, changed file beyond it", unknownWith(CRYPT_E_REVOCATION_OFFLINE, offline),
         answer(TRUST_E_BAD_DIGEST), State::invalid, "changed after it was signed");
  expect("revocation failure, no second answer", unknownWith(CERT_E_REVOCATION_FAILURE, offline), std::nullopt,
         State::invalid, "revocation");
  expect("revocation failure, signer unreadable", unknownWith(CERT_E_REVOCATION_FAILURE, offline),
         answer(ERROR_SUCCESS), State::invalid, "cannot be read");
  expect("no revocation check possible is not offline", answer(CRYPT_E_NO_REVOCATION_CHECK), verified, State::invalid,
         "0x80092012");
  expect("expired", answer(CERT_E_EXPIRED), std::nullopt, State::invalid, "expired");
  expect("changed file", answer(TRUST_E_BAD_DIGEST), std::nullopt, State::invalid, "changed after it was signed");
  expect("no signature", answer(TRUST_E_NOSIGNATURE, static_cast<DWORD>(TRUST_E_NOSIGNATURE)), std::nullopt,
         State::none, "");
  expect("signature unreadable", answer(TRUST_E_NOSIGNATURE, static_cast<DWORD>(CRYPT_E_BAD_MSG)), std::nullopt,
         State::invalid, "cannot be read");
}

TEST(JudgeTrustAnswers, OnlyAnUnreachableRevocationServerAsksAgain) {
  constexpr DWORD offline = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  EXPECT_TRUE(onlyRevocationUnknown(offline));
  EXPECT_TRUE(onlyRevocationUnknown(DWORD{0}));
  EXPECT_FALSE(onlyRevocationUnknown(std::nullopt));
  EXPECT_FALSE(onlyRevocationUnknown(offline | CERT_TRUST_IS_REVOKED));
  EXPECT_FALSE(onlyRevocationUnknown(offline | CERT_TRUST_IS_NOT_TIME_VALID));
  for (LONG status : {CERT_E_REVOCATION_FAILURE, CRYPT_E_REVOCATION_OFFLINE}) EXPECT_TRUE(revocationUnchecked(status));
  for (LONG status : {LONG{ERROR_SUCCESS}, CERT_E_REVOKED, CRYPT_E_REVOKED, CRYPT_E_NO_REVOCATION_CHECK,
                      CERT_E_UNTRUSTEDROOT, TRUST_E_NOSIGNATURE}) {
    EXPECT_FALSE(revocationUnchecked(status)) << status;
  }
}

}  // namespace
}  // namespace korvel
