#pragma once

// std::expected where the standard library offers it, the stand-in
// otherwise; and the one way an error is passed up unchanged.

#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
#else
#include "base/expected_compat.h"
#endif

// Returns from the enclosing function with the error of `result` (an
// expected) when it holds one:
//   auto user = platform.Authenticate(call);
//   ZORI_TRY(user);
#define ZORI_TRY(result)                                     \
  do {                                                       \
    if (!(result)) return std::unexpected((result).error()); \
  } while (false)
