#pragma once

// zori::expected and zori::unexpected: std's where the standard library
// offers them, the stand-in otherwise; and the one way an error is passed
// up unchanged.

#include <utility>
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

// Returns from the enclosing function with the error of an expected when
// it holds one; the argument is evaluated once:
//   ZORI_TRY(file.Sync());
#define ZORI_TRY(...)                                                          \
  do {                                                                         \
    auto&& zori_try_result_ = (__VA_ARGS__);                                   \
    if (!zori_try_result_) {                                                   \
      return ::zori::unexpected(                                               \
          std::forward<decltype(zori_try_result_)>(zori_try_result_).error()); \
    }                                                                          \
  } while (false)

// Declares `decl` holding the value of an expected, or returns from the
// enclosing function with its error; the expression is evaluated once:
//   ZORI_TRY_ASSIGN(auto user, platform.Authenticate(call));
//   user.name ...
#define ZORI_TRY_ASSIGN(decl, ...) \
  ZORI_TRY_ASSIGN_IMPL(ZORI_TRY_CONCAT(zori_try_, __LINE__), decl, __VA_ARGS__)
#define ZORI_TRY_ASSIGN_IMPL(temp, decl, ...)                    \
  auto temp = (__VA_ARGS__);                                     \
  if (!temp) return ::zori::unexpected(std::move(temp).error()); \
  decl = *std::move(temp)
#define ZORI_TRY_CONCAT(a, b) ZORI_TRY_CONCAT_INNER(a, b)
#define ZORI_TRY_CONCAT_INNER(a, b) a##b
