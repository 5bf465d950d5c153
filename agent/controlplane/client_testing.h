#pragma once

// Test helpers for code that talks to the control plane through a scripted
// transport (net/http_testing.h): the URL such a client is made with and
// the shorthand for a scripted answer. Only test programs include this
// header.

#include <string>
#include <utility>

#include "net/http_testing.h"

namespace korvel::testing {

// The control plane of the scripted tests; nothing is ever dialled there.
inline const std::string fakeApiUrl = "https://api.korvel.example";

using FakeAnswer = FakeTransport::Answer;

// An answer with just a status and a body.
inline FakeAnswer answer(int status, std::string body = {}) { return FakeTransport::answer(status, std::move(body)); }

}  // namespace korvel::testing
