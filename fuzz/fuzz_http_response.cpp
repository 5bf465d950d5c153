// What a server sends on an HTTP/1.1 connection: response heads, the
// message-length rules and chunked bodies, over a connection that is kept
// for the next exchange whenever the transport would keep it. The input is
// the server's byte stream; it is delivered three ways (at once, a byte at
// a time with one-byte reads, in pieces chosen from the input's hash), and
// every way must see the same exchanges: the same bytes split differently
// decode the same.
//
// The exchange below follows the platform transport's own steps over the
// wire functions (interim heads skipped, framing, body reads, keeping the
// connection only when the body ended exactly at the end of what arrived).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "net/http_wire.h"

namespace korvel {
namespace {

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// How the stream is cut into what each read of the socket returns, and how
// large the caller's body buffer is.
struct Plan {
  enum class Kind { whole, bytes, random } kind;
  uint64_t seed = 0;
  uint64_t state = 0;
  size_t next(size_t max) {
    switch (kind) {
      case Kind::whole: return max;
      case Kind::bytes: return 1;
      case Kind::random: state = mix(state ^ seed); return 1 + state % std::min<size_t>(max, 1 + (seed >> 8) % 512);
    }
    return max;
  }
};

class Connection {
 public:
  Connection(std::string_view stream, Plan plan) : stream_(stream), plan_(plan) {}

  std::string_view pending() const { return std::string_view(input_).substr(consumed_); }
  void consume(size_t n) { consumed_ += n; }
  bool exhausted() const { return delivered_ == stream_.size() && pending().empty(); }

  // One read of the socket into the pending bytes; 0 at the end.
  size_t fill() {
    size_t n = segment(stream_.size());
    input_.append(stream_.substr(delivered_ - n, n));
    return n;
  }

  // One read straight into the caller's buffer.
  size_t readSome(char* buffer, size_t size) {
    size_t n = segment(size);
    std::memcpy(buffer, stream_.data() + delivered_ - n, n);
    return n;
  }

 private:
  size_t segment(size_t max) {
    if (segmentLeft_ == 0) {
      if (delivered_ == stream_.size()) return 0;
      segmentLeft_ = std::min(plan_.next(stream_.size()), stream_.size() - delivered_);
    }
    size_t n = std::min(max, segmentLeft_);
    segmentLeft_ -= n;
    delivered_ += n;
    return n;
  }

  std::string_view stream_;
  Plan plan_;
  size_t delivered_ = 0;
  size_t segmentLeft_ = 0;
  std::string input_;
  size_t consumed_ = 0;
};

struct Exchange {
  std::string head;  // status, reason and headers, or the error
  std::string body;
  std::string error;
  bool kept = false;
  // Body bytes decoded in the same step as an error are dropped with it, so
  // before an error one delivery may have got further than another.
  bool operator==(const Exchange& o) const {
    if (head != o.head || error != o.error) return false;
    if (error.empty()) return body == o.body;
    const size_t n = std::min(body.size(), o.body.size());
    return body.compare(0, n, o.body, 0, n) == 0;
  }
};

Result<ResponseHead> readHead(Connection& c) {
  bool receivedAny = false;
  for (;;) {
    if (auto size = responseHeadSize(c.pending())) {
      if (*size == 0 || *size > c.pending().size()) std::abort();
      auto head = parseResponseHead(c.pending().substr(0, *size));
      c.consume(*size);
      if (!head) return head;
      if (head->statusCode >= 200 || head->statusCode == 101) return head;
      continue;
    }
    if (c.pending().size() > maxResponseHeadBytes) return fail("server response headers exceeded the limit");
    if (c.fill() == 0) return fail(receivedAny ? "unexpected EOF" : "EOF");
    receivedAny = true;
  }
}

// Reads one body as the transport's read() does; fails like it.
Status readBody(Connection& c, BodyFraming framing, Plan& plan, std::string& body) {
  ChunkedDecoder chunked;
  std::vector<char> buffer(4096);
  for (;;) {
    size_t size = plan.next(buffer.size());
    size_t n = 0;
    switch (framing.kind) {
      case BodyFraming::Kind::none: return {};
      case BodyFraming::Kind::length:
      case BodyFraming::Kind::untilClose: {
        if (framing.kind == BodyFraming::Kind::length) size = std::min<uint64_t>(size, framing.length);
        if (!c.pending().empty()) {
          n = std::min(size, c.pending().size());
          std::memcpy(buffer.data(), c.pending().data(), n);
          c.consume(n);
        } else {
          n = c.readSome(buffer.data(), size);
        }
        if (framing.kind == BodyFraming::Kind::length) {
          if (n == 0) return fail("unexpected EOF");
          framing.length -= n;
        }
        break;
      }
      case BodyFraming::Kind::chunked:
        for (;;) {
          if (chunked.done()) break;
          if (c.pending().empty() && c.fill() == 0) return fail("unexpected EOF");
          auto step = chunked.decode(c.pending(), buffer.data(), size);
          if (!step) return fail(std::move(step.error()));
          if (step->consumed > c.pending().size() || step->produced > size) std::abort();
          c.consume(step->consumed);
          if (step->produced > 0) {
            n = step->produced;
            break;
          }
        }
        break;
    }
    body.append(buffer.data(), n);
    if (n == 0 || (framing.kind == BodyFraming::Kind::length && framing.length == 0)) return {};
  }
}

[[noreturn]] void violated(const char* what, const ResponseHead& head) {
  std::fprintf(stderr, "property violated: %s (HTTP/1.%d %d)\n", what, head.versionMinor, head.statusCode);
  std::abort();
}

// What framing a body with a Transfer-Encoding may get: its chunks, and
// only when chunked is its one coding (anything beneath would reach the
// caller still coded); and never a kept connection when a length came
// beside the chunks or the answer is HTTP/1.0, where an intermediary may
// have framed it otherwise.
void checkFraming(const ResponseHead& head, const BodyFraming& framing) {
  if (!head.headers.has("Transfer-Encoding") || framing.kind == BodyFraming::Kind::none) return;
  if (framing.kind != BodyFraming::Kind::chunked) violated("a transfer-coded body is not read by its chunks", head);
  std::string codings;
  for (const HttpHeader& h : head.headers.entries) {
    if (equalFoldAscii(h.name, "Transfer-Encoding")) codings += std::string(codings.empty() ? "" : ",") + h.value;
  }
  if (!equalFoldAscii(trimBlanks(codings), "chunked")) violated("a coding beneath the chunks is let through", head);
  if (framing.keepAlive && (head.headers.has("Content-Length") || head.versionMinor == 0)) {
    violated("an ambiguously framed answer keeps its connection", head);
  }
}

std::vector<Exchange> exchanges(std::string_view stream, Plan plan, uint64_t methods) {
  std::vector<Exchange> out;
  Connection c(stream, plan);
  for (int i = 0; i < 16; ++i) {
    Exchange& e = out.emplace_back();
    const char* method = (methods >> (3 * i)) % 8 == 0 ? "HEAD" : "GET";
    auto head = readHead(c);
    if (!head) {
      e.error = head.error().message();
      break;
    }
    e.head = std::to_string(head->versionMinor) + " " + std::to_string(head->statusCode) + " " + head->reason;
    for (const HttpHeader& h : head->headers.entries) e.head += "\n" + h.name + ": " + h.value;
    auto framing = bodyFraming(*head, method);
    if (!framing) {
      e.error = framing.error().message();
      break;
    }
    checkFraming(*head, *framing);
    if (auto read = readBody(c, *framing, plan, e.body); !read) {
      e.error = read.error().message();
      break;
    }
    e.kept = framing->keepAlive && c.pending().empty();
    if (!e.kept || c.exhausted()) break;
  }
  return out;
}

void compare(const std::vector<Exchange>& a, const std::vector<Exchange>& b, const char* what) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (!(a[i] == b[i])) {
      std::fprintf(stderr, "property violated: exchange %zu differs when delivered %s\n  %s|%s|%s\nvs\n  %s|%s|%s\n", i,
                   what, a[i].head.c_str(), a[i].body.c_str(), a[i].error.c_str(), b[i].head.c_str(), b[i].body.c_str(),
                   b[i].error.c_str());
      std::abort();
    }
    // Later exchanges exist only where both kept the connection.
    if (!a[i].kept || !b[i].kept) return;
  }
}

}  // namespace
}  // namespace korvel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  const uint64_t hash = mix(std::hash<std::string_view>{}(stream));
  auto whole = exchanges(stream, Plan{Plan::Kind::whole}, hash);
  auto bytes = exchanges(stream, Plan{Plan::Kind::bytes}, hash);
  auto random = exchanges(stream, Plan{Plan::Kind::random, hash, hash}, hash);
  compare(whole, bytes, "a byte at a time");
  compare(whole, random, "in pieces");
  compare(bytes, random, "in pieces rather than a byte at a time");
  return 0;
}
