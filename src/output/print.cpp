#include "output/print.h"

#include <algorithm>
#include <utility>

#include "base/exit.h"
#include "base/utf8.h"

namespace zori::output {
namespace {

// Appends one table line: every cell padded to its width, the last one
// too, joined by two blanks.
void AppendLine(std::string& out, const std::vector<std::string_view>& cells,
                const std::vector<size_t>& widths) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out.append("  ");
    out.append(cells[i]);
    if (cells[i].size() < widths[i]) out.append(widths[i] - cells[i].size(), ' ');
  }
  out.push_back('\n');
}

void SetError(std::optional<Error>* error, std::string message) {
  if (error != nullptr) *error = Error(std::move(message));
}

}  // namespace

std::string FormatTable(const Array& rows, const std::vector<std::string>& columns,
                        CellEscape escape) {
  auto shown = [escape](std::string text) {
    return escape == CellEscape::kForTerminal ? EscapeForTerminal(text) : text;
  };
  if (rows.empty()) return "(no results)\n";
  std::vector<std::string> first_row_keys;
  if (columns.empty() && rows.front().is_object()) {
    for (const auto& [key, member] : rows.front().as_object()) first_row_keys.push_back(key);
  }
  const std::vector<std::string>& names = columns.empty() ? first_row_keys : columns;
  const size_t count = names.size();

  std::vector<std::string> headers;
  for (const std::string& name : names) headers.push_back(shown(ToUpper(name)));
  std::vector<size_t> widths(count);
  // The name's own length, as the header's may differ after upper-casing.
  for (size_t i = 0; i < count; ++i) widths[i] = shown(names[i]).size();
  // Rendered once, row by row: the widths need every cell before the
  // first line can be written.
  std::vector<std::string> cells;
  cells.reserve(rows.size() * count);
  for (const Value& row : rows) {
    for (size_t i = 0; i < count; ++i) {
      cells.push_back(shown(Render(row[names[i]])));
      widths[i] = std::max(widths[i], cells.back().size());
    }
  }

  std::string out;
  std::vector<std::string> rules;
  for (size_t i = 0; i < count; ++i) rules.emplace_back(widths[i], '-');
  std::vector<std::string_view> line(headers.begin(), headers.end());
  AppendLine(out, line, widths);
  line.assign(rules.begin(), rules.end());
  AppendLine(out, line, widths);
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t i = 0; i < count; ++i) line[i] = cells[r * count + i];
    AppendLine(out, line, widths);
  }
  return out;
}

void PrintTable(const Array& rows, const std::vector<std::string>& columns) {
  // On a terminal the table is escaped cell by cell, so that widths are
  // measured on what is shown; it then goes out as it is.
  if (OutIsTerminal()) {
    OutRaw(FormatTable(rows, columns, CellEscape::kForTerminal));
  } else {
    Out(FormatTable(rows, columns));
  }
}

Formatted FormatJSON(std::string_view body) {
  Expected<std::string> indented = ReindentJSON(body);
  if (!indented) return {std::string(body), std::move(indented.error())};
  return {std::move(*indented), std::nullopt};
}

std::string FormatJSONBody(int status, std::string_view body) {
  if (status == 204) return "Done.\n";
  std::string text = FormatJSON(body).text;
  text.push_back('\n');
  return text;
}

void PrintJSONBody(int status, std::string_view body) {
  if (status == 204) {
    Out("Done.\n");
    return;
  }
  // Streamed rather than built whole: an answer of tens of megabytes
  // would otherwise be held twice (as tokens and as text).
  if (ReindentJSON(body, [](std::string_view piece) { Out(piece); })) Out(body);
  Out("\n");
  if (status >= 400) Exit(1);
}

Array ParseJSONArray(std::string_view body, std::optional<Error>* error) {
  Expected<Value> parsed = ParseJSON(body);
  if (!parsed) {
    SetError(error, std::move(parsed.error().message));
    return {};
  }
  if (parsed->is_null()) return {};
  if (!parsed->is_array()) {
    SetError(error, "cannot unmarshal " + KindName(*parsed) + " into an array of objects");
    return {};
  }
  Array& rows = parsed->as_array();
  for (Value& row : rows) {
    if (row.is_null()) {
      row = Value(Object());
    } else if (!row.is_object()) {
      SetError(error, "cannot unmarshal " + KindName(row) + " into an object");
      return {};
    }
  }
  return std::move(rows);
}

Value ParseJSONObject(std::string_view body, std::optional<Error>* error) {
  Expected<Value> parsed = ParseJSON(body);
  if (!parsed) {
    SetError(error, std::move(parsed.error().message));
    return {};
  }
  if (parsed->is_null()) return {};
  if (!parsed->is_object()) {
    SetError(error, "cannot unmarshal " + KindName(*parsed) + " into an object");
    return {};
  }
  return std::move(*parsed);
}

void quietJSON(const Value& value) {
  std::string text = IsJSONEncodable(value) ? WriteIndented(value) : Render(value);
  text.push_back('\n');
  Out(text);
}

std::string KindName(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
    case Value::Kind::kInt:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

}  // namespace zori::output
