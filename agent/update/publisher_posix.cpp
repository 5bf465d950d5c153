#include "update/publisher.h"

namespace korvel {

namespace {

// Executables here carry no code signature the system would check, so every
// file reads as unsigned and the publisher check is skipped.
class UnsignedReader final : public SignatureReader {
 public:
  FileSignature read(const std::string&) override { return {}; }
};

}  // namespace

std::shared_ptr<SignatureReader> platformSignatureReader(RevocationFetch /*fetch*/) {
  return std::make_shared<UnsignedReader>();
}

}  // namespace korvel
