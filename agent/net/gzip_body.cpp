#include "net/gzip_body.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace korvel {

namespace {

class InflatingBody final : public HttpBody {
 public:
  explicit InflatingBody(std::unique_ptr<HttpBody> coded) : coded_(std::move(coded)) {
    started_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
  }
  ~InflatingBody() override {
    if (started_) inflateEnd(&stream_);
  }
  InflatingBody(const InflatingBody&) = delete;
  InflatingBody& operator=(const InflatingBody&) = delete;

  Result<size_t> read(char* buffer, size_t size) override {
    if (!started_) return fail("gzip: cannot start the inflater");
    if (size == 0) return size_t{0};
    for (;;) {
      if (finished_) return size_t{0};
      if (stream_.avail_in == 0) {
        if (input_.empty()) input_.resize(size_t{16} * 1024);
        auto n = coded_->read(input_.data(), input_.size());
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) {
          // The end of the coded bytes is the end of the body only between
          // members.
          if (betweenMembers_) {
            finished_ = true;
            return size_t{0};
          }
          return fail("unexpected EOF");
        }
        if (betweenMembers_) {
          inflateReset(&stream_);
          betweenMembers_ = false;
        }
        stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
        stream_.avail_in = static_cast<uInt>(*n);
      } else if (betweenMembers_) {
        inflateReset(&stream_);
        betweenMembers_ = false;
      }
      stream_.next_out = reinterpret_cast<Bytef*>(buffer);
      stream_.avail_out = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
      int rc = inflate(&stream_, Z_NO_FLUSH);
      size_t produced = std::min<size_t>(size, 1u << 30) - stream_.avail_out;
      if (rc == Z_STREAM_END) {
        betweenMembers_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(std::string("gzip: ") + (stream_.msg != nullptr ? stream_.msg : "invalid data"));
      }
      if (produced > 0) return produced;
    }
  }

 private:
  std::unique_ptr<HttpBody> coded_;
  z_stream stream_{};
  std::vector<char> input_;
  bool started_ = false;
  // No member has begun, or one has ended and more coded bytes start
  // another. True at first: a response with no coded bytes at all (a gzip
  // Content-Encoding on an empty body) is an empty body, not a cut one.
  bool betweenMembers_ = true;
  bool finished_ = false;
};

}  // namespace

bool takeGzipCoding(const TransportRequest& request, TransportResponse& response) {
  auto coding = response.headers.get("Content-Encoding");
  if (!coding || !equalFoldAscii(*coding, "gzip")) return false;
  if (request.headers.has("Accept-Encoding") || request.method == "HEAD" || response.statusCode == 204 ||
      response.statusCode == 304) {
    return false;
  }
  response.headers.remove("Content-Encoding");
  response.headers.remove("Content-Length");
  return true;
}

std::unique_ptr<HttpBody> inflatingBody(std::unique_ptr<HttpBody> coded) {
  return std::make_unique<InflatingBody>(std::move(coded));
}

}  // namespace korvel
