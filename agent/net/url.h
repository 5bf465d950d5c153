#pragma once

// A strict splitter for URLs by the generic syntax of RFC 3986, used where a
// URL must be judged before anything is sent to it (update downloads). It
// keeps each component as it was written, so a check can compare the host
// exactly as written or a path in its escaped form, and it refuses what a
// careful reader would: control characters, malformed percent escapes,
// characters a host may not hold, an invalid port or user information.
//
// It splits like this: the fragment at the first '#', the scheme before the
// first ':' (letters, then letters, digits, '+', '-', '.'), the query at the
// first '?' (a lone '?' at the very end marks an empty query), the authority
// after "//" up to the next '/', the user information up to the last '@' of
// the authority, and the rest as path. A scheme followed by something other
// than '/' makes an opaque URL without host or path.

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

struct SplitUrl {
  std::string scheme;        // lower-cased; empty for a relative reference
  std::string opaque;        // the rest after "scheme:" when it does not start with '/'
  bool hasUserInfo = false;  // the authority held an '@', even with nothing before it
  std::string userInfo;      // the text before that '@', as written
  std::string host;          // as written, port included ("example.com:443")
  std::string path;          // with percent escapes decoded
  std::string rawPath;       // the path as written
  bool hasQuery = false;     // a '?' was present
  std::string rawQuery;      // the text after '?', as written
  bool hasFragment = false;  // a '#' was present
  std::string fragment;      // with percent escapes decoded

  // The path in escaped form: as written when that is a valid escaping of
  // the path, otherwise the canonical escaping of the decoded path.
  std::string escapedPath() const;
};

// Splits `text`. Fails with "invalid URL" plus a short reason; callers that
// judge URLs from outside report their own fixed message instead.
Result<SplitUrl> splitUrl(std::string_view text);

}  // namespace korvel
