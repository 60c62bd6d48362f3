#pragma once

#include <string>
#include <utility>

#include "base/expected.h"

namespace zori {

// An error is its message: the text a handler prints before exiting 1.
// Messages are user-facing and often fixed word for word, so context is
// only added where the wording allows it.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  const std::string& what() const { return message; }
};

template <class T>
using Expected = zori::expected<T, Error>;

inline zori::unexpected<Error> Fail(std::string message) {
  return zori::unexpected<Error>(Error(std::move(message)));
}

}  // namespace zori
