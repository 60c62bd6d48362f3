/*
 * Builds the dashboard's HTML as strings. The pieces nest: Link makes a percent-encoded address,
 * Anchor escapes that address and its text into an element, and RenderTable and RenderPager return
 * fragments that a caller joins into the body given to RenderPage. Plain text is escaped once, at
 * the point where it becomes markup, so table cells and page bodies are inserted as they are. No
 * function keeps state between calls.
 */
#include "local/dashboard/html.h"

#include "base/html_escape.h"

namespace zori::local::dashboard {

std::string Html(std::string_view text) { return HtmlEscape(text); }

// With path "/a" and the pairs x=1 and y=2 the result is "/a?x=1&y=2": the separator starts as "?"
// and becomes "&" after the first pair. `path` must hold no "?" of its own; without pairs it comes
// back unchanged.
std::string Link(std::string_view path,
                 const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out(path);
  char sep = '?';
  for (const auto& [name, value] : query) {
    out += sep;
    out += UrlEncode(name);
    out += '=';
    out += UrlEncode(value);
    sep = '&';
  }
  return out;
}

std::string Anchor(std::string_view href, std::string_view text) {
  return "<a href=\"" + Html(href) + "\">" + Html(text) + "</a>";
}

std::string RenderPage(std::string_view title,
                       const std::vector<std::pair<std::string, std::string>>& trail,
                       std::string_view body) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      Html(title) +
      " \xE2\x80\x94 zori-local</title>"
      "<link rel=\"stylesheet\" href=\"/_dashboard/style.css\"></head><body>\n<nav>";
  out += Anchor("/", "zori-local");
  for (const auto& [href, text] : trail) out += " / " + Anchor(href, text);
  out += "</nav>\n<main><h1>" + Html(title) + "</h1>\n";
  out += body;
  out += "</main></body></html>\n";
  return out;
}

std::string RenderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows,
                        std::string_view empty_text) {
  // Without rows the header is dropped too, leaving one paragraph.
  if (rows.empty()) return "<p class=\"empty\">" + Html(empty_text) + "</p>\n";
  std::string out = "<table><thead><tr>";
  for (const std::string& h : header) out += "<th>" + Html(h) + "</th>";
  out += "</tr></thead><tbody>\n";
  for (const auto& row : rows) {
    out += "<tr>";
    // Cells may hold links, so they are not escaped here; doing it again would show a link's tags
    // as text.
    for (const std::string& cell : row) out += "<td>" + cell + "</td>";
    out += "</tr>\n";
  }
  out += "</tbody></table>\n";
  return out;
}

std::string RenderPager(std::string_view path,
                        const std::vector<std::pair<std::string, std::string>>& query, int64_t page,
                        bool has_next) {
  // A lone first page needs no pager. A page past the end still gets one, since "Previous" is the
  // way back.
  if (page <= 1 && !has_next) return "";
  auto at = [&](int64_t n) {
    // Copied for each link, so that the number of one does not end up in the other.
    auto q = query;
    q.emplace_back("page", std::to_string(n));
    return Link(path, q);
  };
  std::string out = "<p class=\"pager\">";
  if (page > 1) out += Anchor(at(page - 1), "\xE2\x86\x90 Previous") + " ";
  out += "Page " + std::to_string(page);
  if (has_next) out += " " + Anchor(at(page + 1), "Next \xE2\x86\x92");
  out += "</p>\n";
  return out;
}

std::string_view StyleSheet() {
  // The literal lives as long as the program, so the returned view stays valid.
  return R"css(body{font:14px/1.45 system-ui,sans-serif;margin:0;color:#1d2330;background:#f6f7f9}
nav{background:#1d2330;color:#cfd5e0;padding:.6em 1.2em}
nav a{color:#fff;text-decoration:none}
main{padding:1em 1.2em;max-width:80em}
h1{font-size:1.4em;margin:.2em 0 .8em}
h2{font-size:1.1em;margin:1.4em 0 .5em}
table{border-collapse:collapse;background:#fff;margin:.4em 0;width:100%}
th,td{border:1px solid #dde1e8;padding:.3em .6em;text-align:left;vertical-align:top}
th{background:#eef0f4}
td{white-space:pre-wrap;word-break:break-word}
pre{background:#fff;border:1px solid #dde1e8;padding:.6em;overflow:auto;white-space:pre-wrap;word-break:break-word}
img.preview{max-width:100%;max-height:40em;border:1px solid #dde1e8;background:#fff}
.empty,.note{color:#5b6474}
.pager{margin:.8em 0}
ul.sections{padding-left:1.2em}
.ok{color:#1a7f37}.bad{color:#b42318}
)css";
}

}  // namespace zori::local::dashboard
