#pragma once

// Reading the members of a JSON request body, with the 400 answers that
// wrong types deserve.

#include <optional>
#include <string>
#include <string_view>

#include "local/api_error.h"
#include "output/json.h"

namespace zori::local {

// A text member that must be present and not empty.
Result<std::string> RequiredText(const output::Value& body, std::string_view key);
// A text member that may be absent (or null); present, it must be text.
Result<std::optional<std::string>> OptionalText(const output::Value& body, std::string_view key);
// The name of a queue, agent, role...: 1 to 80 letters, digits, '.', '_'
// or '-', not starting with '.'; `what` names the kind in the refusal.
Result<std::string> CheckName(std::string_view what, const std::string& name);
// A member naming another resource (a service, an agent...): 1 to 63
// letters, digits, '.', '_' or '-', not starting with '.' or '-'.
Result<std::string> RequiredName(const output::Value& body, std::string_view key);
// A whole-number member that may be absent.
Result<std::optional<int64_t>> OptionalInt(const output::Value& body, std::string_view key);

// At most `max` bytes of `text`, cut where Utf8Prefix cuts, with "…" added
// when something was cut.
std::string Clip(std::string_view text, size_t max);

}  // namespace zori::local
