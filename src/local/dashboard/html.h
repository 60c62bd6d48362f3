#pragma once

// Writing the dashboard's pages. Every value on them comes from a user of
// the platform (a key, a file name, a table's rows, a mail's subject), so
// nothing reaches a page without going through Html, attributes included,
// and every link is built from percent-encoded pieces.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/percent.h"

namespace zori::local::dashboard {

// Text made safe for an HTML element or a quoted attribute: & < > " ' are
// written as references, NUL and invalid UTF-8 as U+FFFD.
std::string Html(std::string_view text);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9
// - . _ ~), for a path segment or a query value of a dashboard link.
inline std::string UrlEncode(std::string_view text) {
  return PercentEncode(text, PercentSet::kUnreserved);
}

// A dashboard link: `path` (ours, already safe) and query pairs, each
// encoded. The result is still to go through Html in an attribute.
std::string Link(std::string_view path,
                 const std::vector<std::pair<std::string, std::string>>& query = {});

// `<a href="...">text</a>`, both escaped.
std::string Anchor(std::string_view href, std::string_view text);

// A whole page: title, a trail of links back, and the body (already HTML).
std::string RenderPage(std::string_view title,
                       const std::vector<std::pair<std::string, std::string>>& trail,
                       std::string_view body);

// A table: header cells and rows of cells; cells are HTML already.
std::string RenderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows,
                        std::string_view empty_text);

// Page N of a listing: links to the pages before and after. `has_next`
// says a further page exists; `query` holds the listing's other
// parameters.
std::string RenderPager(std::string_view path,
                        const std::vector<std::pair<std::string, std::string>>& query, int64_t page,
                        bool has_next);

// The stylesheet every page links to.
std::string_view StyleSheet();

}  // namespace zori::local::dashboard
