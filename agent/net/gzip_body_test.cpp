// Inflating gzip-coded bodies as the transports hand them out: the coded
// bytes arrive in pieces of any size and are read through buffers of any
// size, members may follow each other, and a cut or damaged stream must fail
// rather than yield a short body. Also when a response is to be inflated.

#include "net/gzip_body.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvel {
namespace {

// One gzip member holding `data`.
std::string gzipped(std::string_view data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Bytes that do not compress, so the coded body is longer than the
// inflater's own input buffer.
std::string noise(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// The coded body as a connection delivers it: at most `piece` bytes per
// read, then the end, or `error` instead of the end when one is given.
class PiecewiseBody final : public HttpBody {
 public:
  PiecewiseBody(std::string data, size_t piece, std::optional<Error> error = std::nullopt)
      : data_(std::move(data)), piece_(piece), error_(std::move(error)) {}

  Result<size_t> read(char* buffer, size_t size) override {
    if (next_ == data_.size() && error_) return fail(*error_);
    size_t n = std::min({size, piece_, data_.size() - next_});
    std::copy_n(data_.data() + next_, n, buffer);
    next_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t next_ = 0;
  std::optional<Error> error_;
};

// Reads `body` to its end through a buffer of `bufferSize` bytes.
Result<std::string> readAll(HttpBody& body, size_t bufferSize) {
  std::string out;
  std::vector<char> buffer(bufferSize);
  for (;;) {
    auto n = body.read(buffer.data(), buffer.size());
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    if (*n > buffer.size()) return fail("read overran the buffer");
    out.append(buffer.data(), *n);
  }
}

Result<std::string> inflated(std::string coded, size_t piece, size_t bufferSize) {
  auto body = inflatingBody(std::make_unique<PiecewiseBody>(std::move(coded), piece));
  return readAll(*body, bufferSize);
}

struct Reading {
  size_t piece, bufferSize;
};
const Reading readings[] = {{1 << 20, 1 << 16}, {1, 1 << 16}, {1 << 20, 1}, {1, 1}, {7, 3}};

TEST(InflatingBodyTest, InflatesHoweverTheBytesArrive) {
  struct Case {
    std::string name, coded, body;
  };
  const std::string text = "{\"status\":\"ok\",\"items\":[" + std::string(3000, '1') + "]}";
  const std::string big = noise(40000);
  const Case cases[] = {
      {"one member", gzipped(text), text},
      {"two members", gzipped("hello, ") + gzipped("world"), "hello, world"},
      {"an empty member between", gzipped("a") + gzipped("") + gzipped("b"), "ab"},
      {"an empty member", gzipped(""), ""},
      {"no coded bytes", "", ""},
      {"longer than the inflater's input", gzipped(big) + gzipped(text), big + text},
  };
  for (const Case& c : cases) {
    for (const Reading& r : readings) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(r.piece) + ", buffer of " + std::to_string(r.bufferSize));
      if (r.piece == 1 && r.bufferSize == 1 && c.body.size() > 10000) continue;  // slow and adds nothing
      auto body = inflated(c.coded, r.piece, r.bufferSize);
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(*body, c.body);
    }
  }
}

TEST(InflatingBodyTest, FailsOnCutOrDamagedData) {
  const std::string coded = gzipped("hello, world, hello, world");
  auto damaged = [&](size_t at) {
    std::string out = coded;
    out[at] = static_cast<char>(out[at] ^ 0x55);
    return out;
  };
  struct Case {
    std::string name, coded, error;  // error: the whole message, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"cut in the header", coded.substr(0, 5), "unexpected EOF"},
      {"cut in the data", coded.substr(0, coded.size() / 2), "unexpected EOF"},
      {"cut in the trailer", coded.substr(0, coded.size() - 3), "unexpected EOF"},
      {"cut in the second member", coded + coded.substr(0, 12), "unexpected EOF"},
      {"not gzip", "this is plain text", "gzip: "},
      {"bad magic", damaged(0), "gzip: "},
      {"bad checksum", damaged(coded.size() - 6), "gzip: "},
      {"bad length", damaged(coded.size() - 2), "gzip: "},
      {"garbage after a member", coded + "garbage!", "gzip: "},
  };
  for (const Case& c : cases) {
    for (const Reading& r : readings) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(r.piece) + ", buffer of " + std::to_string(r.bufferSize));
      auto body = inflated(c.coded, r.piece, r.bufferSize);
      ASSERT_FALSE(body) << "read " << body->size() << " bytes";
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(body.error().message().starts_with(c.error)) << body.error().message();
      } else {
        EXPECT_EQ(body.error().message(), c.error);
      }
    }
  }
}

TEST(InflatingBodyTest, PassesOnTheConnectionsError) {
  const std::string coded = gzipped("hello");
  for (size_t cut : {size_t{0}, coded.size() / 2, coded.size()}) {
    SCOPED_TRACE(cut);
    auto body = inflatingBody(std::make_unique<PiecewiseBody>(coded.substr(0, cut), 4, bodyTimeoutError()));
    auto read = readAll(*body, 64);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), bodyTimeoutError().message());
    EXPECT_EQ(read.error().kind(), bodyTimeoutError().kind());
  }
}

TEST(TakeGzipCodingTest, TakesOnlyWhatTheTransportAskedFor) {
  struct Case {
    std::string name;
    std::string method;
    std::vector<HttpHeader> requestHeaders;
    int status;
    std::string coding;  // the response's Content-Encoding, or empty for none
    bool taken;
  };
  const Case cases[] = {
      {"gzip", "GET", {}, 200, "gzip", true},
      {"any case", "POST", {}, 201, "GZip", true},
      {"error statuses too", "GET", {}, 503, "gzip", true},
      {"no coding", "GET", {}, 200, "", false},
      {"another coding", "GET", {}, 200, "br", false},
      {"a list of codings", "GET", {}, 200, "gzip, br", false},
      {"the caller asked itself", "GET", {{"accept-encoding", "gzip"}}, 200, "gzip", false},
      {"HEAD", "HEAD", {}, 200, "gzip", false},
      {"204", "GET", {}, 204, "gzip", false},
      {"304", "GET", {}, 304, "gzip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportRequest request;
    request.method = c.method;
    request.headers.entries = c.requestHeaders;
    TransportResponse response;
    response.statusCode = c.status;
    response.headers.add("Content-Type", "application/json");
    if (!c.coding.empty()) response.headers.add("Content-Encoding", c.coding);
    response.headers.add("Content-Length", "42");
    const HttpHeaders before = response.headers;

    EXPECT_EQ(takeGzipCoding(request, response), c.taken);
    if (c.taken) {
      // Both describe the coded bytes, which the caller never sees.
      EXPECT_FALSE(response.headers.has("Content-Encoding"));
      EXPECT_FALSE(response.headers.has("Content-Length"));
      EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    } else {
      ASSERT_EQ(response.headers.entries.size(), before.entries.size());
      for (size_t i = 0; i < before.entries.size(); ++i) {
        EXPECT_EQ(response.headers.entries[i].name, before.entries[i].name);
        EXPECT_EQ(response.headers.entries[i].value, before.entries[i].value);
      }
    }
  }
}

}  // namespace
}  // namespace korvel
