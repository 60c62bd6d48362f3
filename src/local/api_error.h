#pragma once

#include <string>
#include <utility>

#include "base/expected.h"

namespace zori::local {

// A refused call: the HTTP status and the text of its {"error": ...} body.
struct ApiError {
  int status = 500;
  std::string message;
};

template <class T>
using Result = std::expected<T, ApiError>;

inline std::unexpected<ApiError> Refuse(int status, std::string message) {
  return std::unexpected<ApiError>(ApiError{status, std::move(message)});
}

}  // namespace zori::local
