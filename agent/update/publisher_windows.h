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
// asks with revocation checked for the whole chain but the root (from the
// network for the agent's own check, from the cache alone,
// WTD_CACHE_ONLY_URL_RETRIEVAL, for the helper's). When the answer is that
// revocation could not be checked (CERT_E_REVOCATION_FAILURE,
// CRYPT_E_REVOCATION_OFFLINE), one HRESULT may hide a revoked certificate
// elsewhere in the chains (CERT_TRUST_STATUS is a bit mask per element), so
// the reader also reads every element's trust status, of the signer's
// chain and of each countersigner's: the file passes only when no element
// is revoked and nothing but "revocation unknown" or "revocation offline"
// is set anywhere, and when a second answer, without revocation and from
// the cache alone, verifies the rest; the log then says so. A revoked
// certificate (CERT_E_REVOKED, CRYPT_E_REVOKED, or CERT_TRUST_IS_REVOKED on
// any element) is refused. A server whose firewall passes only the control
// plane and the download host so still updates, and says so in its log.

#include <windows.h>

#include <optional>
#include <string>

#include "update/publisher.h"

namespace korvel {

// One answer of WinVerifyTrust: its result, the thread's last error after
// it (which tells a missing signature from an unreadable one), the signer's
// subject when it could be read, and, when revocation could not be checked,
// the trust error bits of every element of the chains involved, or'ed
// together (nothing when the chains could not be read).
struct TrustAnswer {
  LONG status = ERROR_SUCCESS;
  DWORD detail = ERROR_SUCCESS;
  std::string publisher;
  std::optional<DWORD> chainErrors{};
};

// Whether chain error bits say only that revocation could not be checked.
bool onlyRevocationUnknown(const std::optional<DWORD>& chainErrors);

// Whether an answer says only that revocation could not be checked.
bool revocationUnchecked(LONG status);

// The signature the answers show: `checked` with revocation, and
// `uncheckedRevocation` (asked only when the first answer is
// revocationUnchecked) without it.
FileSignature judgeTrustAnswers(const TrustAnswer& checked, const std::optional<TrustAnswer>& uncheckedRevocation);

}  // namespace korvel
