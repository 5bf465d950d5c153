#pragma once

// The publisher check of an update: a signed agent installs only builds that
// carry a valid code signature from its own publisher, so that neither the
// control plane nor whoever can place a file on the download host can hand
// a server code of someone else's. An unsigned agent (a developer's build)
// installs what passes the digest alone.
//
// On Windows the signature is Authenticode, judged by WinVerifyTrust; the
// publisher is the subject of the signer's certificate. Only the subject is
// compared, neither the signer's key nor its issuer: both change when a
// certificate is renewed (keys are replaced, CAs move to new intermediates),
// and a pin on either would leave every server refusing the first release
// signed after a renewal. The subject is what the CA vouches for, and what
// AppLocker's publisher rules match too. Other systems carry no signature in
// their executables, so there the check is always skipped.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

// The start of every error of a refused update.
inline constexpr std::string_view notSignedByPublisherMessage = "update is not signed by the agent's publisher";

// What one file's code signature says, as the platform judges it.
struct FileSignature {
  enum class State {
    none,     // the file carries no signature
    valid,    // a signature that verifies: file digest, whole chain to a trusted root, time, and revocation
              // where the revocation servers answer
    invalid,  // a signature that is there but does not verify
  };
  State state = State::none;
  // The subject of the signer's certificate as text (CN=..., O=..., C=...):
  // always for a valid signature; for an invalid one when it could be read.
  std::string publisher;
  // For an invalid signature: why, in the platform's terms.
  std::string problem;
  // For a valid one: what could not be checked and was let pass (the
  // revocation of its certificates when the revocation servers cannot be
  // reached), for the log; empty when everything was checked.
  std::string note{};

  bool operator==(const FileSignature&) const = default;
};

// Reads a file's code signature. The real one asks the operating system;
// tests give the answers themselves, where Wine cannot show them.
class SignatureReader {
 public:
  virtual ~SignatureReader() = default;
  virtual FileSignature read(const std::string& path) = 0;
};

// Where revocation answers may come from: the network (the agent's own
// check before it hands over, while it still runs), or only what that check
// left in the system's cache (the helper's check, made while no agent runs,
// which must not wait out unreachable revocation servers again).
enum class RevocationFetch { network, cacheOnly };

// The platform's reader: WinVerifyTrust on Windows (wintrust.dll and
// crypt32.dll are loaded from the system folder on first use); elsewhere
// every file reads as unsigned.
std::shared_ptr<SignatureReader> platformSignatureReader(RevocationFetch fetch = RevocationFetch::network);

// What the check decided for an update that may be installed.
struct PublisherVerdict {
  bool checked = false;   // false: the agent is unsigned, nothing was compared
  std::string publisher;  // when checked: the publisher both are signed by
};

// Judges an update's signature against the running agent's. The agent's own
// signature need not verify on this machine (a certificate that expired
// since it was installed, say): its subject names the publisher to require.
// The update's must verify in full and name the same subject.
// Errors: "update is not signed by the agent's publisher: <why>"; "check
// update publisher: ..." when the agent carries a signature whose signer
// cannot be read.
Result<PublisherVerdict> judgeUpdatePublisher(const FileSignature& agent, const FileSignature& update);

// Reads both files and judges them; logs one line when the agent is
// unsigned and the check is skipped.
Status requireAgentPublisher(const std::string& agentExecutable, const std::string& update, SignatureReader& reader);

// The check of a staged download, made by the agent before it starts the
// helper: a refused update's staged file is removed, as after a digest that
// does not match.
Status admitStagedUpdate(const std::string& agentExecutable, const std::string& staged, SignatureReader& reader);

}  // namespace korvel
