#pragma once

// The one rule for putting outside text into an HTML page. Both web views
// (zori-local's dashboard and the tunnel inspector) show what others sent,
// so neither writes a value any other way; the pieces of a link are
// percent-encoded first (base/percent.h).

#include <string>
#include <string_view>

namespace zori {

// Text made safe for an HTML element or a quoted attribute: & < > " ' are
// written as references, NUL and invalid UTF-8 as U+FFFD.
std::string HtmlEscape(std::string_view text);

}  // namespace zori
