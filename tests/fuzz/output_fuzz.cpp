// Response bodies through everything that prints them: the indented form
// PrintJSON writes (whole and streamed), the table of a list answer and the
// text rendering of single values.
//
// Input: one byte of options, then the body. Bit 0 picks the table's
// columns (the first row's keys, or a fixed list with a key rows lack);
// bits 1-2 pick the status the body came with.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output/json.h"
#include "output/print.h"

namespace {

using zori::output::Value;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(std::min<size_t>(detail.size(), 4000)),
               detail.data());
  std::abort();
}

// Every number's two text forms read back to the number itself.
void CheckNumbers(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNumber: {
      double d = v.as_number();
      for (const std::string& text :
           {zori::output::FormatNumberForText(d), zori::output::FormatNumberForJSON(d)}) {
        double back = std::strtod(text.c_str(), nullptr);
        if (back != d || std::signbit(back) != std::signbit(d)) {
          Fail("number does not read back from its text", text);
        }
      }
      break;
    }
    case Value::Kind::kArray:
      for (const Value& e : v.as_array()) CheckNumbers(e);
      break;
    case Value::Kind::kObject:
      for (const auto& [key, member] : v.as_object()) CheckNumbers(member);
      break;
    default:
      break;
  }
}

void CheckJSONBody(int status, std::string_view body) {
  std::string whole = zori::output::FormatJSONBody(status, body);
  if (status == 204) {
    if (whole != "Done.\n") Fail("204 does not print Done.", whole);
    return;
  }
  if (whole.empty() || whole.back() != '\n') Fail("body printed without its newline", whole);
  zori::output::Formatted formatted = zori::output::FormatJSON(body);
  if (formatted.error && formatted.text != body) Fail("unparsable body not printed as is", body);
  // PrintJSON streams the same text in pieces.
  std::string streamed;
  auto error =
      zori::output::ReindentJSON(body, [&](std::string_view piece) { streamed.append(piece); });
  if (error.has_value() != formatted.error.has_value()) {
    Fail("streamed and whole re-indenting disagree on validity", body);
  }
  if (!error && streamed != formatted.text) Fail("streamed text differs from the whole", streamed);
  if (error && !streamed.empty()) Fail("a failed stream handed out text", streamed);
}

void CheckTable(std::string_view body, bool fixed_columns) {
  std::optional<zori::Error> error;
  zori::output::Array rows = zori::output::ParseJSONArray(body, &error);
  if (error && !rows.empty()) Fail("rows returned with an error", body);
  for (const Value& row : rows) {
    if (!row.is_object()) Fail("a row that is not an object", body);
  }
  std::vector<std::string> columns;
  if (fixed_columns) columns = {"id", "name", "absent", "ID"};
  std::string table = zori::output::FormatTable(rows, columns);
  if (rows.empty()) {
    if (table != "(no results)\n") Fail("no rows but not (no results)", table);
    return;
  }
  if (table.empty() || table.back() != '\n') Fail("table does not end a line", table);
  std::vector<std::string_view> lines;
  std::string_view rest = table;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  // With no line break inside a cell, each row is one line exactly as
  // wide as the rule; the header may differ only where upper-casing
  // changed a name's byte length.
  if (lines.size() == rows.size() + 2) {
    size_t width = lines[1].size();
    for (size_t i = 2; i < lines.size(); ++i) {
      if (lines[i].size() != width) Fail("row line not as wide as the rule", table);
    }
    if (lines[1].find_first_not_of("- ") != std::string_view::npos) Fail("bad rule line", table);
  } else if (lines.size() < rows.size() + 2) {
    Fail("fewer lines than rows", table);
  }
}

void CheckObject(std::string_view body) {
  std::optional<zori::Error> error;
  Value object = zori::output::ParseJSONObject(body, &error);
  if (error && !object.is_null()) Fail("object returned with an error", body);
  if (!object.is_null() && !object.is_object()) Fail("object parse gave another kind", body);
  std::string text = zori::output::Render(object);
  if (object.is_null() && text != "<nil>") Fail("absent value not rendered <nil>", text);
  for (std::string_view key : {"id", "value", "name"}) (void)zori::output::Render(object[key]);
  CheckNumbers(object);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 204, 404, 500};
  int status = kStatuses[(data[0] >> 1) & 3];
  bool fixed_columns = data[0] & 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckJSONBody(status, body);
  CheckTable(body, fixed_columns);
  CheckObject(body);
  if (auto parsed = zori::output::ParseJSON(body)) {
    (void)zori::output::Render(*parsed);
    CheckNumbers(*parsed);
  }
  return 0;
}
