#pragma once

#include <cassert>
#include <string>
#include <utility>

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

}  // namespace zori::local
