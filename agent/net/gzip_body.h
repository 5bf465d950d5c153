#pragma once

// Inflating a gzip-coded response body on the fly. Transports ask for gzip
// themselves and hand the caller the inflated bytes, so both platforms
// behave alike whatever their HTTP library would do on its own.

#include <memory>

#include "net/http.h"

namespace korvel {

// Whether the response's body is to be inflated: it is gzip-coded, the
// transport asked for gzip itself (the request named no Accept-Encoding) and
// a body can follow. When it is, Content-Encoding and Content-Length, which
// describe the coded bytes, are removed from the response's headers.
bool takeGzipCoding(const TransportRequest& request, TransportResponse& response);

// A body that reads `coded` and yields its inflated bytes. Several gzip
// members in a row make one body. Damaged data fails with "gzip: <reason>";
// coded data that ends early fails with "unexpected EOF".
std::unique_ptr<HttpBody> inflatingBody(std::unique_ptr<HttpBody> coded);

}  // namespace korvel
