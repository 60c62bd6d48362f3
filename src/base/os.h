#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zori {

// "open /path: permission denied": the operation, the path and the
// system's reason with its first letter in lower case.
Error OsError(std::string_view op, std::string_view path, int err);
// The system's reason for `err` alone, first letter in lower case.
std::string ErrnoText(int err);

// Reads a whole regular file (or anything readable) into memory.
Expected<std::string> ReadFile(const std::string& path);

// Lexical path cleaning: repeated slashes collapse, "." and ".." resolve
// (".." at the root stays at the root); an empty result is ".".
std::string CleanPath(std::string_view path);
// Joins non-empty elements with '/' and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);

// Creates `path` and its missing ancestors with `mode`.
Expected<void> MkdirAll(const std::string& path, unsigned mode);

// The environment variable's value, or empty when unset.
std::string Getenv(const char* name);
// $HOME, or empty when unset.
std::string HomeDir();

}  // namespace zori
