/*
 * Turns Value trees into compact JSON, indented JSON or a looser text form, and holds the larger
 * Value members. The writers walk the tree recursively and append to a string passed down by
 * reference; both JSON writers share AppendScalar and AppendQuoted. Doubles are first reduced to
 * digits and an exponent by Shortest, then laid out plainly or with an exponent, under different
 * limits for JSON and text. JSON output turns NaN and infinities into null, so a caller that must
 * not lose them asks IsJSONEncodable first.
 */
#include "output/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "base/hex.h"
#include "base/utf8.h"

namespace zori::output {
namespace {

// Bytes the canonical form copies as they are: printable ASCII except the
// quote, the backslash and the HTML-sensitive characters it escapes. The
// bytes from 0x80 up are checked as UTF-8.
constexpr std::array<bool, 256> kSafeInOutput = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    // Entries not set here stay false, which sends controls to the escapes and bytes from 0x80 up
    // to the UTF-8 check. 0x7f counts as safe and is copied.
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

// Bytes the minimal form copies as they are: all but the controls, the
// quote and the backslash.
constexpr std::array<bool, 256> kSafeInMinimalOutput = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up are included, so the minimal form never decodes UTF-8: invalid sequences
  // and U+2028 go out unchanged.
  for (int c = 0x20; c < 0x100; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The letter of a byte's two-character escape (\n for a newline), or 0
// when it is written as \u00xx.
char ShortEscape(unsigned char c, JSONEscaping escaping) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\b':
      return escaping == JSONEscaping::kCanonical ? 'b' : 0;
    case '\f':
      return escaping == JSONEscaping::kCanonical ? 'f' : 0;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Numbers

// The shortest digits that read back to the same double, as a digit string
// and the decimal exponent of its first digit.
struct ShortestDecimal {
  bool negative = false;
  // Not NUL-terminated: `count` gives the length. A double needs at most 17 significant digits.
  char digits[24];
  int count = 0;
  int exponent = 0;
};

// Parses the scientific form: "-1.5e-07" gives digits "15", exponent -7 and negative, and zero
// gives "0" with exponent 0. `d` must be finite, because "inf" and "nan" have no exponent part for
// the second half to read; both callers handle those first.
ShortestDecimal Shortest(double d) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  ShortestDecimal s;
  const char* p = buf;
  if (*p == '-') {
    s.negative = true;
    ++p;
  }
  for (; p != r.ptr && *p != 'e'; ++p) {
    if (*p != '.') s.digits[s.count++] = *p;
  }
  // The exponent: "e+NN" or "e-NNN".
  ++p;
  const bool negative_exponent = *p == '-';
  for (++p; p != r.ptr; ++p) s.exponent = s.exponent * 10 + (*p - '0');
  if (negative_exponent) s.exponent = -s.exponent;
  return s;
}

// Places the decimal point by the exponent. 1500 is "15" with exponent 3: four integer digits, so
// two zeros are added. 12.5 is "125" with exponent 1 and is split after two digits. 0.00015 is
// "15" with exponent -4 and gets three zeros after the point.
void AppendPlain(std::string& out, const ShortestDecimal& s) {
  if (s.negative) out.push_back('-');
  if (s.exponent >= 0) {
    const int integer_digits = s.exponent + 1;
    if (s.count <= integer_digits) {
      out.append(s.digits, s.count);
      out.append(integer_digits - s.count, '0');
    } else {
      out.append(s.digits, integer_digits);
      out.push_back('.');
      out.append(s.digits + integer_digits, s.count - integer_digits);
    }
  } else {
    out.append("0.");
    out.append(-s.exponent - 1, '0');
    out.append(s.digits, s.count);
  }
}

void AppendExponent(std::string& out, const ShortestDecimal& s, int min_exponent_digits) {
  if (s.negative) out.push_back('-');
  out.push_back(s.digits[0]);
  if (s.count > 1) {
    out.push_back('.');
    out.append(s.digits + 1, s.count - 1);
  }
  out.push_back('e');
  out.push_back(s.exponent < 0 ? '-' : '+');
  const int e = std::abs(s.exponent);
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, e);
  // The inner minimum keeps the count from going below zero, which would become a huge length.
  // With exponent -7, a minimum of 1 gives "e-7" and 2 gives "e-07"; 100 is never padded.
  out.append(min_exponent_digits - std::min<int>(min_exponent_digits, r.ptr - buf), '0');
  out.append(buf, r.ptr);
}

void AppendInt(std::string& out, int64_t i) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendNumberForJSON(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  const ShortestDecimal s = Shortest(d);
  const double magnitude = std::fabs(d);
  // Zero is named because it fails the lower limit; negative zero comes out as "-0". At the edges,
  // 1e20 is written with all its 21 digits, 1e21 as "1e+21", 0.000001 in full and 0.0000001 as
  // "1e-7".
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    AppendPlain(out, s);
  } else {
    AppendExponent(out, s, 1);
  }
}

namespace {

void AppendNumberForText(std::string& out, double d) {
  if (std::isnan(d)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out.append(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  const ShortestDecimal s = Shortest(d);
  // The limits are on the decimal exponent: 123456.0 stays plain, while 1234567.0 becomes
  // "1.234567e+06" and 0.00001 becomes "1e-05".
  if (s.exponent >= -4 && s.exponent <= 5) {
    AppendPlain(out, s);
  } else {
    AppendExponent(out, s, 2);
  }
}

// ---------------------------------------------------------------------------
// Writers

void AppendNewline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void AppendScalar(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      out.append("null");
      break;
    case Value::Kind::kBool:
      out.append(value.as_bool() ? "true" : "false");
      break;
    case Value::Kind::kNumber:
      AppendNumberForJSON(out, value.as_number());
      break;
    case Value::Kind::kInt:
      // Integers do not pass through double, which would lose digits beyond 2^53.
      AppendInt(out, value.as_int());
      break;
    case Value::Kind::kString:
      AppendQuoted(out, value.as_string());
      break;
    // Containers add nothing here; AppendCompact and AppendIndented handle them before they call
    // this.
    default:
      break;
  }
}

// An object with a = 1 and b = [true, null] renders as map[a:1 b:[true <nil>]]. Strings go in
// without quotes or escapes, so the text cannot be parsed back: ["a b"] and ["a", "b"] both give
// [a b].
void AppendRendered(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      out.append("<nil>");
      break;
    case Value::Kind::kBool:
      out.append(value.as_bool() ? "true" : "false");
      break;
    case Value::Kind::kNumber:
      AppendNumberForText(out, value.as_number());
      break;
    case Value::Kind::kInt:
      AppendInt(out, value.as_int());
      break;
    case Value::Kind::kString:
      out.append(value.as_string());
      break;
    case Value::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendRendered(out, element);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::kObject: {
      out.append("map[");
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(key);
        out.push_back(':');
        AppendRendered(out, member);
      }
      out.push_back(']');
      break;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Value

// Arrays grow by moving their elements only when moving cannot throw.
static_assert(std::is_nothrow_move_constructible_v<Value>);

namespace {

// Up to this depth containers are destroyed by plain recursion, which is
// cheap; below it the destructor switches to a worklist.
constexpr int kRecursiveDestroyDepth = 64;
// Counts the Value destructors now inside a clear() on this thread. It is per thread so that trees
// destroyed in parallel do not add to each other's depth.
thread_local int destroy_depth = 0;

// Scalars and empty containers have nothing nested, so they can be destroyed where they are.
bool IsNonEmptyContainer(const Value& v) {
  return (v.is_array() && !v.as_array().empty()) || (v.is_object() && !v.as_object().empty());
}

// Moves the non-empty containers directly inside `value` to `pending`.
void DetachNested(Value& value, std::vector<Value>& pending) {
  if (value.is_array()) {
    for (Value& element : value.as_array()) {
      if (IsNonEmptyContainer(element)) pending.push_back(std::move(element));
    }
  } else if (value.is_object()) {
    for (auto& [key, member] : value.as_object()) {
      if (IsNonEmptyContainer(member)) pending.push_back(std::move(member));
    }
  }
}

}  // namespace

// Containers nested less than 64 deep are cleared recursively. From there on, nested containers
// are moved to a heap-allocated list and destroyed one at a time, so stack use stops growing with
// the depth of the tree.
Value::~Value() {
  if (!is_array() && !is_object()) return;
  if (destroy_depth < kRecursiveDestroyDepth) {
    // The elements must die while the count is raised. Left to the destruction of data_ after this
    // body, they would run with the count already lowered, and the limit would never be reached.
    ++destroy_depth;
    if (is_array()) {
      as_array().clear();
    } else {
      as_object().clear();
    }
    --destroy_depth;
    return;
  }
  std::vector<Value> pending;
  DetachNested(*this, pending);
  while (!pending.empty()) {
    // Taken out of the list first, because DetachNested may grow `pending` and move its elements.
    // By the time `next` is destroyed its non-empty containers are in the list, so its own
    // destructor goes no deeper.
    Value next = std::move(pending.back());
    pending.pop_back();
    DetachNested(next, pending);
  }
}

// An integer is converted, and beyond 2^53 it may be rounded. A value that is neither kind of
// number makes std::get throw.
double Value::as_number() const {
  if (kind() == Kind::kInt) return static_cast<double>(std::get<int64_t>(data_));
  return std::get<double>(data_);
}

// A missing key and a value that is not an object both give the same shared default Value, so
// lookups can be chained without checks. Use contains() to tell a missing key from a member that
// equals the default. A reference to a real member is valid only as long as that member is.
const Value& Value::operator[](std::string_view key) const {
  static const Value kAbsent;
  if (!is_object()) return kAbsent;
  const Object& object = as_object();
  const auto it = object.find(key);
  return it == object.end() ? kAbsent : it->second;
}

bool Value::contains(std::string_view key) const {
  return is_object() && as_object().find(key) != as_object().end();
}

// A missing member, or one that is not a string, gives an empty string and no error.
std::string Value::GetString(std::string_view key) const {
  const Value& member = (*this)[key];
  return member.is_string() ? member.as_string() : std::string();
}

// ---------------------------------------------------------------------------
// Public functions

void AppendQuoted(std::string& out, std::string_view text, JSONEscaping escaping) {
  const std::array<bool, 256>& safe =
      escaping == JSONEscaping::kCanonical ? kSafeInOutput : kSafeInMinimalOutput;
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;  // start of the bytes not yet copied
  // Bytes that need no change only advance `p` and are copied in one piece when an escape or the
  // end is reached. Everything before `run` is already in `out`, so each escape copies the run
  // first and then restarts it: for a"b that is a, then \", then b.
  while (p != end) {
    const unsigned char c = *p;
    if (safe[c]) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const Utf8Step step = DecodeUtf8(p, end);
      if (step.valid && step.code_point != 0x2028 && step.code_point != 0x2029) {
        p += step.length;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), p - run);
      out.append(!step.valid ? "\\ufffd" : step.code_point == 0x2028 ? "\\u2028" : "\\u2029");
      p += step.length;
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (const char letter = ShortEscape(c, escaping)) {
      const char escape[] = {'\\', letter};
      out.append(escape, sizeof escape);
    } else {
      const char escape[] = {'\\', 'u', '0', '0', kHexLower[c >> 4], kHexLower[c & 15]};
      out.append(escape, sizeof escape);
    }
    ++p;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), p - run);
  out.push_back('"');
}

void AppendCompact(std::string& out, const Value& value) {
  if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const Value& element : value.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      AppendCompact(out, element);
    }
    out.push_back(']');
  } else if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.as_object()) {
      if (!first) out.push_back(',');
      first = false;
      AppendQuoted(out, key);
      out.push_back(':');
      AppendCompact(out, member);
    }
    out.push_back('}');
  } else {
    AppendScalar(out, value);
  }
}

// `depth` is the level of the line on which the value starts: members go one level deeper and the
// closing bracket returns to it. No line break is written before the value, so a nested container
// opens on its key's line. Empty containers return early to stay on one line.
void AppendIndented(std::string& out, const Value& value, int depth) {
  if (value.is_array()) {
    const Array& array = value.as_array();
    if (array.empty()) {
      out.append("[]");
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const Value& element : array) {
      if (!first) out.push_back(',');
      first = false;
      AppendNewline(out, depth + 1);
      AppendIndented(out, element, depth + 1);
    }
    AppendNewline(out, depth);
    out.push_back(']');
  } else if (value.is_object()) {
    const Object& object = value.as_object();
    if (object.empty()) {
      out.append("{}");
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : object) {
      if (!first) out.push_back(',');
      first = false;
      AppendNewline(out, depth + 1);
      AppendQuoted(out, key);
      out.append(": ");
      AppendIndented(out, member, depth + 1);
    }
    AppendNewline(out, depth);
    out.push_back('}');
  } else {
    AppendScalar(out, value);
  }
}

std::string WriteCompact(const Value& value) {
  std::string out;
  AppendCompact(out, value);
  return out;
}

std::string WriteIndented(const Value& value) {
  std::string out;
  AppendIndented(out, value);
  return out;
}

// Looks through the whole tree and stops at the first NaN or infinity. The writers do not call it;
// they write null for such a number.
bool IsJSONEncodable(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNumber:
      return std::isfinite(value.as_number());
    case Value::Kind::kArray:
      for (const Value& element : value.as_array()) {
        if (!IsJSONEncodable(element)) return false;
      }
      return true;
    case Value::Kind::kObject:
      for (const auto& [key, member] : value.as_object()) {
        if (!IsJSONEncodable(member)) return false;
      }
      return true;
    default:
      return true;
  }
}

// A string at the top level comes back unchanged, without quotes.
std::string Render(const Value& value) {
  std::string out;
  AppendRendered(out, value);
  return out;
}

std::string FormatNumberForJSON(double d) {
  std::string out;
  AppendNumberForJSON(out, d);
  return out;
}

// The same double can differ from its JSON form: 1500000.0 is "1.5e+06" here and "1500000" there.
std::string FormatNumberForText(double d) {
  std::string out;
  AppendNumberForText(out, d);
  return out;
}

}  // namespace zori::output
