// The canonical JSON writer: whatever it writes must read back to the same
// value, and the streaming re-indenter must agree with parse-then-write.
//
// The first byte picks the mode: even bytes feed the rest to the parser as
// text; odd bytes build a value directly (integers, doubles from raw bits,
// strings of arbitrary bytes, duplicate-prone keys) so the writer also sees
// values no parse would produce.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "output/json.h"

namespace {

using zori::output::Array;
using zori::output::Object;
using zori::output::Value;

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "%s\n--- a (%zu bytes)\n%.*s\n--- b (%zu bytes)\n%.*s\n", what, a.size(),
               static_cast<int>(std::min<size_t>(a.size(), 2000)), a.data(), b.size(),
               static_cast<int>(std::min<size_t>(b.size(), 2000)), b.data());
  std::abort();
}

// What a string becomes once written and read back: every invalid UTF-8
// subpart stands for one U+FFFD.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    zori::Utf8Step step = zori::DecodeUtf8(p, end);
    if (step.valid) {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(step.length));
    } else {
      out.append(zori::kReplacementUtf8);
    }
    p += step.length;
  }
  return out;
}

// The value a reader gets back from the writer's text: integers become
// doubles, strings and keys valid UTF-8, and keys that became equal keep
// the value written last (the reader's rule for duplicates).
Value ReadBack(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return Value(static_cast<double>(v.as_int()));
    case Value::Kind::kString:
      return Value(ValidUtf8(v.as_string()));
    case Value::Kind::kArray: {
      Array out;
      for (const Value& e : v.as_array()) out.push_back(ReadBack(e));
      return Value(std::move(out));
    }
    case Value::Kind::kObject: {
      Object out;
      for (const auto& [key, member] : v.as_object()) out[ValidUtf8(key)] = ReadBack(member);
      return Value(std::move(out));
    }
    default:
      return v;
  }
}

Value Build(FuzzedDataProvider& in, int depth) {
  int kind = in.ConsumeIntegralInRange(0, depth > 8 ? 4 : 6);
  switch (kind) {
    case 0:
      return Value();
    case 1:
      return Value(in.ConsumeBool());
    case 2: {
      // Raw bits reach every double, NaN and the infinities included.
      uint64_t bits = in.ConsumeIntegral<uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return Value(d);
    }
    case 3:
      return Value(in.ConsumeIntegral<int64_t>());
    case 4:
      return Value(in.ConsumeRandomLengthString(64));
    case 5: {
      Array a;
      int n = in.ConsumeIntegralInRange(0, 6);
      for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) a.push_back(Build(in, depth + 1));
      return Value(std::move(a));
    }
    default: {
      Object o;
      int n = in.ConsumeIntegralInRange(0, 6);
      for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        std::string key = in.ConsumeRandomLengthString(16);
        o[key] = Build(in, depth + 1);
      }
      return Value(std::move(o));
    }
  }
}

void CheckWritten(const Value& expected) {
  std::string compact = zori::output::WriteCompact(expected);
  auto again = zori::output::ParseJSON(compact);
  if (!again) Fail("compact form does not parse", compact, again.error().message);
  if (!(*again == expected)) Fail("compact form reads back differently", compact);
  if (zori::output::WriteCompact(*again) != compact) Fail("compact form is not stable", compact);

  std::string indented = zori::output::WriteIndented(expected);
  auto reread = zori::output::ParseJSON(indented);
  if (!reread) Fail("indented form does not parse", indented, reread.error().message);
  if (!(*reread == expected)) Fail("indented form reads back differently", indented);
  for (char c : compact) {
    // The canonical form never carries these raw: they are always escaped.
    if (c == '<' || c == '>' || c == '&' || (static_cast<unsigned char>(c) < 0x20)) {
      Fail("compact form holds an unescaped character", compact);
    }
  }
}

void FromText(std::string_view text) {
  auto parsed = zori::output::ParseJSON(text);
  auto reindented = zori::output::ReindentJSON(text);
  if (parsed.has_value() != reindented.has_value()) {
    Fail("parser and re-indenter disagree on validity", text,
         parsed ? reindented.error().message : parsed.error().message);
  }
  if (!parsed) {
    if (parsed.error().message != reindented.error().message) {
      Fail("parser and re-indenter give different errors", parsed.error().message,
           reindented.error().message);
    }
    return;
  }
  std::string indented = zori::output::WriteIndented(*parsed);
  if (*reindented != indented) Fail("re-indenter and writer disagree", *reindented, indented);
  CheckWritten(*parsed);
}

void FromValue(FuzzedDataProvider& in) {
  Value v = Build(in, 0);
  if (!zori::output::IsJSONEncodable(v)) {
    // Written all the same (non-finite numbers as null), and still JSON.
    std::string compact = zori::output::WriteCompact(v);
    if (!zori::output::ParseJSON(compact)) Fail("unencodable value written as non-JSON", compact);
    return;
  }
  std::string compact = zori::output::WriteCompact(v);
  auto parsed = zori::output::ParseJSON(compact);
  if (!parsed) Fail("written value does not parse", compact, parsed.error().message);
  if (!(*parsed == ReadBack(v))) Fail("written value reads back differently", compact);
  CheckWritten(*parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    FromText(rest);
  } else {
    FuzzedDataProvider in(data + 1, size - 1);
    FromValue(in);
  }
  return 0;
}
