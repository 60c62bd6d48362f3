#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "output/json.h"

namespace zori::output {

// The aligned table every list command prints: "(no results)\n" for no rows; otherwise
// a header of upper-cased column names, a rule of dashes and one line per
// row, each cell padded with blanks to its column's width in bytes and
// the cells joined by two blanks. Empty `columns` means the keys of the
// first row in byte order. A row that is not an object has no keys, so
// all its cells read "<nil>". With CellEscape::kForTerminal, names and
// cells are escaped as a terminal shows them (EscapeForTerminal) before
// they are measured, so the columns line up as seen.
enum class CellEscape { kNone, kForTerminal };
std::string FormatTable(const Array& rows, const std::vector<std::string>& columns,
                        CellEscape escape = CellEscape::kNone);
void PrintTable(const Array& rows, const std::vector<std::string>& columns);

// A body re-indented for display, or the body unchanged with the reason
// it did not parse.
struct Formatted {
  std::string text;
  std::optional<Error> error;
};
Formatted FormatJSON(std::string_view body);

// What PrintJSONBody writes: "Done.\n" for status 204, else the indented
// body (or the body unchanged when it is not JSON) and a newline.
std::string FormatJSONBody(int status, std::string_view body);

// What PrintJSON does once the body has been read: prints the text of
// FormatJSONBody to standard output (streamed, not built whole) and ends
// the process with status 1 when the status is 400 or more.
void PrintJSONBody(int status, std::string_view body);

// A list response as rows: every element is an object (a JSON null element
// becomes an empty object). Any failure, including an element of another
// kind, gives no rows and, when `error` is given, the reason; a body of
// JSON null gives no rows and no error.
Array ParseJSONArray(std::string_view body, std::optional<Error>* error = nullptr);

// An object response; on failure, including a document that is not an
// object, the absent value (null) and, when `error` is given, the reason.
// A body of JSON null gives the absent value and no error. Lookups on the
// absent value give the absent value, so callers may ignore the error.
Value ParseJSONObject(std::string_view body, std::optional<Error>* error = nullptr);

// Prints a decoded value as indented JSON and a newline; a value JSON
// cannot hold (a NaN or infinite number) prints in the text rendering
// instead. Never fails.
void quietJSON(const Value& value);

// The JSON kind of a value ("null", "number", "object", ...) for messages
// about an answer of the wrong shape.
std::string KindName(const Value& value);

}  // namespace zori::output
