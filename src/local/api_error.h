#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/expected.h"

namespace zori::local {

// A refused call: the HTTP status and the text of its {"error": ...} body.
// Failures that never become an answer (start-up, flags, archives) are
// plain zori::Error values instead.
struct ApiError {
  int status = 500;
  std::string message;
};

template <class T>
using Result = zori::expected<T, ApiError>;

inline zori::unexpected<ApiError> Refuse(int status, std::string message) {
  assert(status >= 100 && status <= 599 && "an ApiError carries an HTTP status");
  return zori::unexpected<ApiError>(ApiError{status, std::move(message)});
}

// A failure from below refused with `status`: its message as it is, or
// after `context` ("target_path: "). An ApiError's own status gives way.
inline zori::unexpected<ApiError> Refuse(int status, const Error& cause) {
  return Refuse(status, cause.message);
}

inline zori::unexpected<ApiError> Refuse(int status, std::string_view context, const Error& cause) {
  return Refuse(status, std::string(context) + cause.message);
}

inline zori::unexpected<ApiError> Refuse(int status, std::string_view context,
                                         const ApiError& cause) {
  return Refuse(status, std::string(context) + cause.message);
}

}  // namespace zori::local
