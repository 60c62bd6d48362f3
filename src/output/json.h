#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zori::output {

class Value;
// Objects keep their keys in ascending byte order, as the platform's
// canonical form wants; arrays keep their order.
using Object = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;

// A generic JSON value. Everything parsed from an answer is null, bool,
// double, string, array or object: the platform's numbers are 64-bit
// floats. `Int` exists only for bodies we build ourselves from integer
// flags, so that they are written as plain integers.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kInt, kString, kArray, kObject };

  Value() = default;  // null (the absent value)
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(double d) : data_(d) {}
  Value(int i) : data_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : data_(i) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Value(const Value&) = default;
  Value(Value&&) = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) = default;
  // Destroys deep nesting from a heap worklist instead of by recursion, so
  // a value as deep as the parser allows cannot overflow the stack.
  // (Copying and comparing such a value do still recurse.)
  ~Value();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber || kind() == Kind::kInt; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  bool as_bool() const { return std::get<bool>(data_); }
  // Either numeric kind, as a double.
  double as_number() const;
  int64_t as_int() const { return std::get<int64_t>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Member lookup that never fails: a missing key, or a value that is not
  // an object, gives the absent value (null).
  const Value& operator[](std::string_view key) const;
  // Whether this is an object that holds `key` (even with a null value).
  bool contains(std::string_view key) const;

  // Text of a string member, or empty when missing or not a string.
  std::string GetString(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::nullptr_t, bool, double, int64_t, std::string, Array, Object> data_;
};

// Parses one JSON document (surrounding white space allowed, nothing else
// after it). Numbers become doubles; a number outside the double range is
// an error. Invalid UTF-8 inside strings is replaced by U+FFFD, as are
// lone surrogate escapes. Duplicate keys: the last one wins. Nesting
// deeper than 10000 levels is an error rather than a stack overflow.
Expected<Value> ParseJSON(std::string_view text);

// The canonical compact form that request bodies use: no white space,
// object keys in ascending byte order, "<", ">" and "&" escaped as
// \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, other control
// characters as \n \r \t \b \f or \u00XX, invalid UTF-8 as \ufffd.
// Doubles: plain decimal when 1e-6 <= |x| < 1e21 (shortest digits that
// read back), otherwise exponent form like 1e+21 or 1e-07 -> "1e-7".
// Integers (Int kind) in plain decimal. NaN and infinities, which JSON
// cannot hold and parsing never yields, are written as null; callers that
// must not lose them check IsJSONEncodable first.
std::string WriteCompact(const Value& value);

// The same, indented by two blanks per level with one member or element
// per line ("key": value); empty objects and arrays as {} and [].
// No trailing newline.
std::string WriteIndented(const Value& value);

// Appending variants for big documents.
void AppendCompact(std::string& out, const Value& value);
void AppendIndented(std::string& out, const Value& value, int depth = 0);
void AppendNumberForJSON(std::string& out, double d);

// Parses a document and writes it indented: the same text and the same
// errors as WriteIndented(ParseJSON(text)), but without building Values.
// A Value tree costs several times the size of the document in small
// allocations, and PrintJSON's answers can be tens of megabytes.
Expected<std::string> ReindentJSON(std::string_view text);

// The same, handing the text to `sink` in pieces of about 64 KB, so a big
// answer is never held whole; the sink is called only once the document
// has parsed, so on error it sees nothing.
using JSONSink = std::function<void(std::string_view)>;
std::optional<Error> ReindentJSON(std::string_view text, const JSONSink& sink);

// The two ways a string literal is escaped.
enum class JSONEscaping {
  // The writer's own form: the quote, the backslash, \n \r \t \b \f as
  // short escapes, other bytes below 0x20 as \u00xx in lower-case hex, <
  // > & as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029
  // and each byte of invalid UTF-8 as \ufffd.
  kCanonical,
  // Only what JSON requires: the quote, the backslash, \n \r \t as short
  // escapes and every other byte below 0x20 (\b and \f too) as \u00xx in
  // lower-case hex. Every other byte, invalid UTF-8 included, is copied as
  // it is, for a peer that reads the text as it was written.
  kMinimal,
};

// Writes a JSON string literal (with quotes) in the given escaping.
void AppendQuoted(std::string& out, std::string_view text,
                  JSONEscaping escaping = JSONEscaping::kCanonical);

// False when the value holds a NaN or an infinite number somewhere.
bool IsJSONEncodable(const Value& value);

// Text rendering of a generic value, as table cells and single fields show
// it: strings as is; numbers in shortest round-trip digits, plain when the
// decimal exponent is within [-4, 5] (999999, 0.0001), otherwise exponent
// form with at least two exponent digits (1e+06, 1.5e-05); Int kind plain;
// booleans true/false; null "<nil>"; objects "map[k:v k2:v2]" (keys in
// byte order); arrays "[a b]".
std::string Render(const Value& value);

// Shortest round-trip formatting of a double in the two styles above.
std::string FormatNumberForJSON(double d);
std::string FormatNumberForText(double d);

}  // namespace zori::output
