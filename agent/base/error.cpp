#include "base/error.h"

namespace korvel {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::api(int statusCode, std::string status) {
  auto details = std::make_shared<ApiError>(ApiError{statusCode, std::move(status)});
  Error e(details->message(), ErrorKind::api);
  e.api_ = std::move(details);
  return e;
}

Error Error::wrap(std::string_view prefix, Error cause) {
  Error e(std::string(prefix) + cause.message_, ErrorKind::other);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

const ApiError* Error::api() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->api_) return e->api_.get();
  }
  return nullptr;
}

}  // namespace korvel
