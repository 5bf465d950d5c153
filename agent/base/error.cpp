#include "base/error.h"

namespace korvel {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::withDetail(std::string message, ErrorKind kind, std::shared_ptr<const ErrorDetail> detail) {
  Error e(std::move(message), kind);
  e.detail_ = std::move(detail);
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

}  // namespace korvel
