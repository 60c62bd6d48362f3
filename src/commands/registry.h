#pragma once

#include <string>
#include <string_view>

namespace zori::commands {

// The registry host that belongs to an API base URL: the URL without a
// leading "https://" or "http://", port and path kept; the platform's
// public host when nothing is left.
std::string RegistryHostFor(std::string_view base_url);

}  // namespace zori::commands
