#pragma once

// zori::expected and zori::unexpected: std's where the standard library
// offers them, the stand-in otherwise; and the one way an error is passed
// up unchanged.

#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
namespace zori {
using std::expected;
using std::unexpected;
}  // namespace zori
#else
#include "base/expected_compat.h"
#endif

// Returns from the enclosing function with the error of `result` (an
// expected) when it holds one:
//   auto user = platform.Authenticate(call);
//   ZORI_TRY(user);
#define ZORI_TRY(result)                                        \
  do {                                                          \
    if (!(result)) return ::zori::unexpected((result).error()); \
  } while (false)
