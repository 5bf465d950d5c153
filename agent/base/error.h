#pragma once

// Errors are values. An Error carries a fixed message and, when it wraps
// another error, that cause, so a caller can still recognise a missing file,
// a cancellation or an unsuccessful API answer however many prefixes were
// put in front of it ("enroll agent: resume agent: ...").

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// What kind of failure an error is, for callers that act on the kind rather
// than the text. Most errors are `other`.
enum class ErrorKind {
  other,
  notFound,   // a file, or a folder on the way to it, does not exist
  cancelled,  // the run context was cancelled
  timedOut,   // an overall time limit ran out
  api,        // the control plane answered outside 200..299 (see apiError)
};

// The answer of the control plane when its status lies outside 200..299.
// Status is the code, a blank and the reason phrase ("401 Unauthorized").
struct ApiError {
  int statusCode = 0;
  std::string status;
  std::string message() const { return "Korvel API returned " + status; }
};

class Error {
 public:
  // A plain error with a fixed message; the kind lets callers recognise it.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other);

  // The error for an unsuccessful API answer.
  static Error api(int statusCode, std::string status);

  // "prefix" + cause's message, keeping cause recognisable. The prefix is
  // the caller's short lower-case context ending in ": " ("enroll agent: ").
  static Error wrap(std::string_view prefix, Error cause);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }

  // The error this one wraps, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps is of the given kind.
  bool is(ErrorKind kind) const;

  // The API answer inside this error or its causes, if any.
  const ApiError* api() const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::other;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ApiError> api_;
};

template <class T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> wrapped(std::string_view prefix, Error cause) {
  return std::unexpected(Error::wrap(prefix, std::move(cause)));
}

}  // namespace korvel
