#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"

namespace zori::cli {

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
Expected<bool> ParseBool(std::string_view s);

// A decimal integer with optional sign, or with a 0x/0o/0b prefix, or a
// leading 0 for octal; '_' may separate digits.
Expected<int64_t> ParseInt(std::string_view s);

// Parses the words of `args` as flags of `cmd` and returns the positional
// arguments left over. Errors carry the user-facing message.
Expected<Args> ParseFlags(Command& cmd, const Args& args);

}  // namespace zori::cli
