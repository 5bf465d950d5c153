// A gzip-coded body as a server sends it, inflated through the transports'
// inflating body. Read with different buffer sizes from a coded body that
// arrives in different pieces, it yields the same bytes and succeeds or
// fails alike; a bomb is read only up to a cap.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "net/gzip_body.h"

namespace korvel {
namespace {

// The coded bytes, handed out `piece` bytes at most per read.
class PiecesBody final : public HttpBody {
 public:
  PiecesBody(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  Result<size_t> read(char* buffer, size_t size) override {
    size_t n = std::min({size, piece_, data_.size() - offset_});
    std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t piece_;
  size_t offset_ = 0;
};

// Enough to see any member of a small input inflate; a bomb stops here.
constexpr size_t maxInflated = 64 << 10;

struct Outcome {
  std::string bytes;
  std::string error;
};

Outcome inflate(std::string_view coded, size_t piece, size_t readSize) {
  Outcome out;
  auto body = inflatingBody(std::make_unique<PiecesBody>(coded, piece));
  std::string buffer(readSize, '\0');
  while (out.bytes.size() < maxInflated) {
    auto n = body->read(buffer.data(), buffer.size());
    if (!n) {
      out.error = n.error().message();
      break;
    }
    if (*n == 0) break;
    if (*n > readSize) std::abort();
    out.bytes.append(buffer.data(), *n);
  }
  if (out.bytes.size() > maxInflated) out.bytes.resize(maxInflated);
  return out;
}

}  // namespace
}  // namespace korvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  std::string_view coded(reinterpret_cast<const char*>(data), size);
  const size_t h = std::hash<std::string_view>{}(coded);
  Outcome big = inflate(coded, 1 << 16, 1 << 16);
  Outcome small = inflate(coded, 1 + h % 7, 1 + (h >> 8) % 13);
  // Both read the same bytes as far as both got, and both succeed or both
  // fail. Bytes inflated in the same step as an error are dropped with it,
  // so before an error one may have got further; and coded data that is
  // both damaged and cut short may be reported as either, depending on
  // where zlib stood when the input ran out. Past the cap only the bytes
  // compare.
  const size_t n = std::min(big.bytes.size(), small.bytes.size());
  const bool capped = big.bytes.size() == maxInflated || small.bytes.size() == maxInflated;
  if (big.bytes.compare(0, n, small.bytes, 0, n) != 0 ||
      (!capped && (big.error.empty() != small.error.empty() || (big.error.empty() && big.bytes != small.bytes)))) {
    std::fprintf(stderr, "property violated: the body inflates differently when read in pieces (%s | %s)\n",
                 big.error.c_str(), small.error.c_str());
    std::abort();
  }
  return 0;
}
