#include <algorithm>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "commands/common.h"
#include "commands/man_sections.h"
#include "commands/register.h"

namespace zori::commands {
namespace {

using output::Value;

// The texts of a JSON array's elements as values render; anything else
// gives no texts.
std::vector<std::string> toStringSlice(const Value& value) {
  std::vector<std::string> texts;
  if (!value.is_array()) return texts;
  for (const Value& element : value.as_array()) texts.push_back(output::Render(element));
  return texts;
}

// A result row keyed by position, not by column name: a join selecting
// a.id and b.id yields two columns named "id", and each must keep its own
// value. Cells past the row's end have no value and show as null does.
using Row = output::Array;

// The same layout as the generic table (upper-cased headers, a rule, every
// cell padded to its column's width in bytes, cells joined by two blanks),
// with cells looked up by position.
std::string FormatResultTable(const std::vector<std::string>& columns,
                              const std::vector<Row>& rows) {
  if (rows.empty()) return "(no results)\n";
  const size_t count = columns.size();
  std::vector<size_t> widths(count);
  for (size_t i = 0; i < count; ++i) widths[i] = columns[i].size();
  std::vector<std::vector<std::string>> lines;
  lines.reserve(rows.size() + 2);
  {
    std::vector<std::string> header;
    for (const std::string& name : columns) header.push_back(ToUpper(name));
    lines.push_back(std::move(header));
    lines.emplace_back(count);  // the rule, filled once the widths are known
  }
  for (const Row& row : rows) {
    std::vector<std::string> cells;
    for (size_t i = 0; i < count; ++i) {
      cells.push_back(output::Render(i < row.size() ? row[i] : Value()));
      widths[i] = std::max(widths[i], cells.back().size());
    }
    lines.push_back(std::move(cells));
  }
  for (size_t i = 0; i < count; ++i) lines[1][i] = std::string(widths[i], '-');

  std::string out;
  for (const auto& cells : lines) {
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) out.append("  ");
      out.append(cells[i]);
      out.append(widths[i] - std::min(widths[i], cells[i].size()), ' ');
    }
    out.push_back('\n');
  }
  return out;
}

client::RequestBody StatementBody(const std::string& sql) {
  // Statement parameters cannot be given on the command line, so params is
  // always empty.
  return client::RequestBody::Json(
      Value(output::Object{{"params", Value(output::Array())}, {"sql", Value(sql)}}));
}

void RunDbInfo(cli::Command&, const cli::Args&) {
  auto response = OrDie(client::Request("GET", "/projects/" + ProjectOrEmpty() + "/db"));
  PrintJSON(response);
}

void RunDbQuery(cli::Command&, const cli::Args& args) {
  std::string path = "/projects/" + ProjectOrEmpty() + "/db/query";
  auto response = OrDie(client::Request("POST", path, StatementBody(args[0])));
  Value answer = output::ParseJSONObject(OrDie(client::CheckResponse(response)));

  const Value& row_count = answer["row_count"];
  if (!row_count.is_number() || row_count.as_number() == 0) {
    Println("(no rows)");
    return;
  }
  std::vector<std::string> columns = toStringSlice(answer["columns"]);
  std::vector<Row> rows;
  if (const Value& result = answer["rows"]; result.is_array()) {
    for (const Value& element : result.as_array()) {
      Row row;
      if (element.is_array()) {
        const output::Array& values = element.as_array();
        for (size_t j = 0; j < columns.size() && j < values.size(); ++j) row.push_back(values[j]);
      }
      rows.push_back(std::move(row));
    }
  }
  Print(FormatResultTable(columns, rows));
}

void RunDbExecute(cli::Command&, const cli::Args& args) {
  std::string path = "/projects/" + ProjectOrEmpty() + "/db/execute";
  auto response = OrDie(client::Request("POST", path, StatementBody(args[0])));
  PrintJSON(response);
}

}  // namespace

void RegisterDb(cli::Command& root) {
  cli::Command& group = root.Add({.use = "db", .short_help = "Project database"});
  addProjectFlag(group);

  group.Add({.use = "info", .short_help = "Database info"}, RunDbInfo);
  group.Add({.use = "query <sql>", .short_help = "Read-only SQL query", .args = cli::ExactArgs(1)},
            RunDbQuery);
  group.Add(
      {.use = "execute <sql>", .short_help = "Write SQL statement", .args = cli::ExactArgs(1)},
      RunDbExecute);

  group.SetManSections([] {
    return GroupManSections(
        {{"Create a table and add a row:",
          "zori db execute \"CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)\""},
         {"", "zori db execute \"INSERT INTO notes (body) VALUES ('hello')\""},
         {"Read it back:", "zori db query \"SELECT * FROM notes\""}});
  });
}

}  // namespace zori::commands
