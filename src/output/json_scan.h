#pragma once

// Finding one member of a JSON object in its text without parsing the
// value: a message that carries a large string (a body in Base64) has it
// read where it lies while the small rest goes through the parser.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace zori::output {

enum class KeyCase { kExact, kAnyCase };

// The extent [first, second) of the value of the top-level member `key` of
// the object `text`, when the text is an object whose keys are unescaped
// and `key` is there exactly once; nullopt otherwise (the caller then
// parses the whole text as usual). Only the extents are checked here: the
// parser still judges the rest.
std::optional<std::pair<size_t, size_t>> FindMember(std::string_view text, std::string_view key,
                                                    KeyCase match);

}  // namespace zori::output
