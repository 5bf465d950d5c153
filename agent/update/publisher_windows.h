#pragma once

// How the Windows signature reader turns WinVerifyTrust's answers into a
// FileSignature, apart from the calls themselves so that the decision can
// be tested where Wine cannot show it (Wine's WinVerifyTrust checks no
// chain and no revocation).
//
// Revocation follows what Windows does for signed code: Authenticode's own
// policy (the Software Publishing "State" defaults) checks revocation but
// lets signed code pass when the revocation servers cannot be reached,
// while a certificate known to be revoked is always refused. The reader
// therefore asks first with revocation checked for the whole chain but the
// root, fetching from the network; only when that answer is that
// revocation could not be checked (CERT_E_REVOCATION_FAILURE,
// CRYPT_E_REVOCATION_OFFLINE) does it ask again without revocation and from
// the cache alone (WTD_CACHE_ONLY_URL_RETRIEVAL), and accepts the file when
// everything else verifies, with a note for the log. A revoked certificate
// (CERT_E_REVOKED, CRYPT_E_REVOKED) is reported as revoked by the first
// answer and refused. A server whose firewall passes only the control plane
// and the download host so still updates, and says so in its log.

#include <windows.h>

#include <optional>
#include <string>

#include "update/publisher.h"

namespace korvel {

// One answer of WinVerifyTrust: its result, the thread's last error after
// it (which tells a missing signature from an unreadable one) and, when it
// verified, the signer's subject.
struct TrustAnswer {
  LONG status = ERROR_SUCCESS;
  DWORD detail = ERROR_SUCCESS;
  std::string publisher;
};

// Whether an answer says only that revocation could not be checked.
bool revocationUnchecked(LONG status);

// The signature the answers show: `checked` with revocation, and
// `uncheckedRevocation` (asked only when the first answer is
// revocationUnchecked) without it.
FileSignature judgeTrustAnswers(const TrustAnswer& checked, const std::optional<TrustAnswer>& uncheckedRevocation);

}  // namespace korvel
