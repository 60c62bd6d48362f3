#pragma once

#include <string_view>

namespace zori {

// Whether a Cookie header value holds a cookie `name` whose value `matches`
// accepts; every cookie of that name is tried, since a browser may send
// several (one per path or host it was set for).
template <class Match>
bool AnyCookie(std::string_view header, std::string_view name, Match matches) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    if (matches(pair.substr(eq + 1))) return true;
  }
  return false;
}

}  // namespace zori
