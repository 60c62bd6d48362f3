#pragma once

// The one rule for putting outside text into an HTML page or a link. Both
// web views (zori-local's dashboard and the tunnel inspector) show what
// others sent, so neither writes a value any other way.

#include <string>
#include <string_view>

namespace zori {

// Text made safe for an HTML element or a quoted attribute: & < > " ' are
// written as references, NUL and invalid UTF-8 as U+FFFD.
std::string HtmlEscape(std::string_view text);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9
// - . _ ~), for a path segment or a query value.
std::string PercentEncode(std::string_view text);

}  // namespace zori
