// The one JSON grammar of the program. Parser<Builder> reads a document
// and reports what it finds to a builder, with no virtual calls: a
// ValueBuilder makes Values (ParseJSON), a TokenBuilder makes the flat
// token list that ReindentJSON writes back indented.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>

#include "base/hex.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "output/json.h"

namespace zori::output {
namespace {

constexpr size_t kMaxDepth = 10000;
constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// Bytes a string literal may hold as they are on the fast path: printable
// ASCII except the quote and the backslash.
constexpr std::array<bool, 256> kPlainInLiteral = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Four hex digits at p (the caller checked there are four bytes), or -1.
int32_t Hex4(const char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = HexDigitValue(p[i]);
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

// Whether a number that std::from_chars found out of range is too big
// (an error) rather than too small (zero, as strtod would round it).
bool ExceedsDoubleRange(const char* begin, const char* end) {
  const char* p = begin;
  if (*p == '-') ++p;
  // Decimal exponent of the first significant digit, before the 'e' part.
  int64_t integer_digits = 0;
  int64_t leading_fraction_zeros = 0;
  bool significant = false;
  for (; p != end && IsDigit(*p); ++p) {
    if (*p != '0') significant = true;
    if (significant) ++integer_digits;
  }
  if (p != end && *p == '.') {
    for (++p; p != end && IsDigit(*p); ++p) {
      if (significant) continue;
      if (*p != '0') {
        significant = true;
      } else {
        ++leading_fraction_zeros;
      }
    }
  }
  const int64_t magnitude = integer_digits > 0 ? integer_digits - 1 : -(leading_fraction_zeros + 1);
  int64_t exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    for (; p != end; ++p) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// ---------------------------------------------------------------------------
// Parser: iterative, so nesting depth costs heap rather than stack.
//
// A Builder has Null(), Bool(b), Number(d, raw), String(s), Key(s),
// BeginArray(), EndArray(), BeginObject(), EndObject(). `raw` is the
// number's literal in the input. The views given to String and Key point
// into the input or into a scratch buffer and are valid only during the
// call.

template <class Builder>
class Parser {
 public:
  Parser(std::string_view text, Builder& builder)
      : p_(text.data()), end_(text.data() + text.size()), builder_(builder) {}

  // False on failure, with error() saying why.
  bool Run();
  std::string& error() { return error_; }

 private:
  bool AtEnd() const { return p_ == end_; }
  void SkipSpace() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
  }
  bool SetError(std::string_view message) {
    error_.assign(message);
    return false;
  }
  // "invalid character 'x' <context>", or the end-of-input error.
  bool Unexpected(std::string_view context) {
    if (AtEnd()) return SetError(kUnexpectedEnd);
    error_ = "invalid character " + QuoteByte(static_cast<unsigned char>(*p_)) + " ";
    error_.append(context);
    return false;
  }

  bool ParseValueStart(bool& opened);
  bool ParseKey();
  bool ParseString(std::string_view& out);
  bool ParseEscape();
  bool ParseNumber();
  bool ParseLiteral(std::string_view word);

  const char* p_;
  const char* end_;
  Builder& builder_;
  std::string open_;     // '[' or '{' per open container
  std::string scratch_;  // a string with escapes or bad UTF-8, decoded
  std::string error_;
  // A number out of the double range is not a syntax error: like the
  // reference, report it only when the whole document is well formed.
  std::string range_error_;
};

template <class Builder>
bool Parser<Builder>::Run() {
  for (;;) {
    bool opened = false;
    if (!ParseValueStart(opened)) return false;
    if (opened) continue;
    // A value is complete: close the containers it completes.
    for (;;) {
      SkipSpace();
      if (open_.empty()) {
        if (!AtEnd()) return Unexpected("after top-level value");
        return range_error_.empty() || SetError(range_error_);
      }
      if (AtEnd()) return SetError(kUnexpectedEnd);
      const bool in_array = open_.back() == '[';
      if (*p_ == ',') {
        ++p_;
        if (in_array || ParseKey()) break;
        return false;
      }
      if (*p_ != (in_array ? ']' : '}')) {
        return Unexpected(in_array ? "after array element" : "after object key:value pair");
      }
      ++p_;
      open_.pop_back();
      if (in_array) {
        builder_.EndArray();
      } else {
        builder_.EndObject();
      }
    }
  }
}

// Parses a scalar or an empty container, or opens a container (`opened`)
// and leaves the parser at its first element.
template <class Builder>
bool Parser<Builder>::ParseValueStart(bool& opened) {
  SkipSpace();
  if (AtEnd()) return SetError(kUnexpectedEnd);
  const char c = *p_;
  switch (c) {
    case '[':
    case '{': {
      if (open_.size() >= kMaxDepth) return Unexpected("exceeded max depth");
      ++p_;
      const bool array = c == '[';
      if (array) {
        builder_.BeginArray();
      } else {
        builder_.BeginObject();
      }
      SkipSpace();
      if (!AtEnd() && *p_ == (array ? ']' : '}')) {
        ++p_;
        if (array) {
          builder_.EndArray();
        } else {
          builder_.EndObject();
        }
        return true;
      }
      open_.push_back(c);
      opened = true;
      return array || ParseKey();
    }
    case '"': {
      std::string_view s;
      if (!ParseString(s)) return false;
      builder_.String(s);
      return true;
    }
    case 't':
      return ParseLiteral("true");
    case 'f':
      return ParseLiteral("false");
    case 'n':
      return ParseLiteral("null");
    default:
      if (c == '-' || IsDigit(c)) return ParseNumber();
      return Unexpected("looking for beginning of value");
  }
}

template <class Builder>
bool Parser<Builder>::ParseKey() {
  SkipSpace();
  if (AtEnd() || *p_ != '"') return Unexpected("looking for beginning of object key string");
  std::string_view key;
  if (!ParseString(key)) return false;
  builder_.Key(key);
  SkipSpace();
  if (AtEnd() || *p_ != ':') return Unexpected("after object key");
  ++p_;
  return true;
}

template <class Builder>
bool Parser<Builder>::ParseString(std::string_view& out) {
  ++p_;  // the opening quote
  const char* run = p_;
  while (p_ != end_ && kPlainInLiteral[static_cast<unsigned char>(*p_)]) ++p_;
  if (p_ != end_ && *p_ == '"') {
    // The common case: nothing to decode, the text is the input itself.
    out = std::string_view(run, p_ - run);
    ++p_;
    return true;
  }
  scratch_.assign(run, p_);
  for (;;) {
    if (AtEnd()) return SetError(kUnexpectedEnd);
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      out = scratch_;
      return true;
    }
    if (c == '\\') {
      if (!ParseEscape()) return false;
    } else if (c < 0x20) {
      return Unexpected("in string literal");
    } else if (c < 0x80) {
      run = p_;
      while (p_ != end_ && kPlainInLiteral[static_cast<unsigned char>(*p_)]) ++p_;
      scratch_.append(run, p_);
    } else {
      const Utf8Step step = DecodeUtf8(reinterpret_cast<const unsigned char*>(p_),
                                       reinterpret_cast<const unsigned char*>(end_));
      if (step.valid) {
        scratch_.append(p_, step.length);
      } else {
        scratch_.append(kReplacementUtf8);
      }
      p_ += step.length;
    }
  }
}

template <class Builder>
bool Parser<Builder>::ParseEscape() {
  ++p_;  // the backslash
  if (AtEnd()) return SetError(kUnexpectedEnd);
  char simple = 0;
  switch (*p_) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      return Unexpected("in string escape code");
  }
  ++p_;
  if (simple != 0) {
    scratch_.push_back(simple);
    return true;
  }
  for (int i = 0; i < 4; ++i) {
    if (p_ + i == end_) {
      p_ = end_;
      return SetError(kUnexpectedEnd);
    }
    if (HexDigitValue(p_[i]) < 0) {
      p_ += i;
      return Unexpected("in \\u hexadecimal character escape");
    }
  }
  auto cp = static_cast<uint32_t>(Hex4(p_));
  p_ += 4;
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    // Only a high surrogate followed by an escaped low one makes a
    // character; anything else is replaced, and an escape that follows
    // is read on its own.
    int32_t low = -1;
    if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') low = Hex4(p_ + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
      p_ += 6;
    } else {
      cp = 0xFFFD;
    }
  }
  AppendUtf8(scratch_, cp);
  return true;
}

template <class Builder>
bool Parser<Builder>::ParseNumber() {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (AtEnd()) return SetError(kUnexpectedEnd);
  if (*p_ == '0') {
    ++p_;
  } else if (IsDigit(*p_)) {
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  } else {
    return Unexpected("in numeric literal");
  }
  const char* integer_end = p_;
  bool integral = true;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    integral = false;
    if (AtEnd() || !IsDigit(*p_)) return Unexpected("after decimal point in numeric literal");
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    integral = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (AtEnd() || !IsDigit(*p_)) return Unexpected("in exponent of numeric literal");
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  // Up to 15 digits an integer is exact in a double: skip the general path.
  const char* digits = negative ? start + 1 : start;
  if (integral && integer_end - digits <= 15) {
    uint64_t n = 0;
    for (const char* d = digits; d != integer_end; ++d)
      n = n * 10 + static_cast<uint64_t>(*d - '0');
    const auto v = static_cast<double>(n);
    builder_.Number(negative ? -v : v, std::string_view(start, p_ - start));
    return true;
  }
  double v = 0;
  const auto [ptr, ec] = std::from_chars(start, p_, v);
  if (ec == std::errc::result_out_of_range) {
    if (ExceedsDoubleRange(start, p_)) {
      if (range_error_.empty()) {
        range_error_ = "cannot unmarshal number " + std::string(start, p_) + " into a 64-bit float";
      }
      v = 0;
    } else {
      v = negative ? -0.0 : 0.0;
    }
  } else if (ec != std::errc() || ptr != p_) {
    return SetError("invalid number " + std::string(start, p_));
  }
  builder_.Number(v, std::string_view(start, p_ - start));
  return true;
}

template <class Builder>
bool Parser<Builder>::ParseLiteral(std::string_view word) {
  ++p_;  // the first letter, already matched
  for (size_t i = 1; i < word.size(); ++i, ++p_) {
    if (AtEnd()) return SetError(kUnexpectedEnd);
    if (*p_ != word[i]) {
      return Unexpected("in literal " + std::string(word) + " (expecting " +
                        QuoteByte(static_cast<unsigned char>(word[i])) + ")");
    }
  }
  if (word[0] == 'n') {
    builder_.Null();
  } else {
    builder_.Bool(word[0] == 't');
  }
  return true;
}

// ---------------------------------------------------------------------------
// Values

class ValueBuilder {
 public:
  void Null() { Add(Value()); }
  void Bool(bool b) { Add(Value(b)); }
  void Number(double d, std::string_view /*raw*/) { Add(Value(d)); }
  void String(std::string_view s) { Add(Value(std::string(s))); }
  void Key(std::string_view key) { frames_.back().key.assign(key); }
  void BeginArray() { frames_.emplace_back(false); }
  void BeginObject() { frames_.emplace_back(true); }
  void EndArray() { Close(Value(std::move(frames_.back().array))); }
  void EndObject() { Close(Value(std::move(frames_.back().object))); }

  Value Take() { return std::move(result_); }

 private:
  struct Frame {
    explicit Frame(bool object) : is_object(object) {}
    bool is_object;
    Array array;
    Object object;
    std::string key;  // of the member whose value comes next
  };

  void Close(Value container) {
    frames_.pop_back();
    Add(std::move(container));
  }

  void Add(Value value) {
    if (frames_.empty()) {
      result_ = std::move(value);
      return;
    }
    Frame& top = frames_.back();
    if (!top.is_object) {
      top.array.push_back(std::move(value));
    } else {
      // The hint makes keys that arrive in order cost O(1); a duplicate
      // key replaces the earlier value.
      top.object.insert_or_assign(top.object.end(), std::move(top.key), std::move(value));
    }
  }

  std::vector<Frame> frames_;
  Value result_;
};

// ---------------------------------------------------------------------------
// Tokens: 8 bytes per value or key, strings and short integers left in
// the input, so a big answer costs little more memory than its text.

// A token holds a text's length in 28 bits, and decoding can triple a
// string (each invalid byte becomes the three bytes of U+FFFD). A larger
// document goes through Values instead.
constexpr size_t kMaxTokenInput = (size_t{1} << 28) / 3;

struct Token {
  enum Kind : uint32_t {
    kNull,
    kTrue,
    kFalse,
    kNumber,       // value: index into the numbers
    kRawNumber,    // an integer literal that is its own canonical form
    kString,       // value: offset of the bytes in the input
    kArenaString,  // value: offset of the decoded bytes in the arena
    kArray,
    kObject,  // value: index just past the last token inside
  };
  uint32_t head;  // kind in the low 4 bits, a text's length above them
  uint32_t value;

  Kind kind() const { return static_cast<Kind>(head & 15); }
  uint32_t size() const { return head >> 4; }
};

struct TokenDocument {
  std::string_view input;
  std::vector<Token> tokens;
  std::vector<double> numbers;
  std::string arena;  // strings that needed decoding

  std::string_view Text(const Token& t) const {
    return (t.kind() == Token::kArenaString ? std::string_view(arena) : input)
        .substr(t.value, t.size());
  }
};

class TokenBuilder {
 public:
  explicit TokenBuilder(TokenDocument& doc) : doc_(doc) {}

  void Null() { Push(Token::kNull, 0, 0); }
  void Bool(bool b) { Push(b ? Token::kTrue : Token::kFalse, 0, 0); }
  void Number(double d, std::string_view raw) {
    // Up to 15 digits an integer literal reads back as itself (JSON
    // allows no leading zeros), so it is copied rather than formatted.
    if (raw.size() <= 16 && raw.find_first_of(".eE") == std::string_view::npos &&
        raw.size() - (raw[0] == '-' ? 1 : 0) <= 15) {
      Push(Token::kRawNumber, raw.size(), Offset(raw));
      return;
    }
    Push(Token::kNumber, 0, doc_.numbers.size());
    doc_.numbers.push_back(d);
  }
  void String(std::string_view s) {
    if (s.data() >= doc_.input.data() && s.data() < doc_.input.data() + doc_.input.size()) {
      Push(Token::kString, s.size(), Offset(s));
    } else {
      Push(Token::kArenaString, s.size(), doc_.arena.size());
      doc_.arena.append(s);
    }
  }
  void Key(std::string_view s) { String(s); }
  void BeginArray() { Open(Token::kArray); }
  void BeginObject() { Open(Token::kObject); }
  void EndArray() { Close(); }
  void EndObject() { Close(); }

 private:
  size_t Offset(std::string_view s) const {
    return static_cast<size_t>(s.data() - doc_.input.data());
  }
  void Push(Token::Kind kind, size_t size, size_t value) {
    doc_.tokens.push_back(
        {static_cast<uint32_t>(kind | (size << 4)), static_cast<uint32_t>(value)});
  }
  void Open(Token::Kind kind) {
    open_.push_back(doc_.tokens.size());
    Push(kind, 0, 0);
  }
  void Close() {
    doc_.tokens[open_.back()].value = static_cast<uint32_t>(doc_.tokens.size());
    open_.pop_back();
  }

  TokenDocument& doc_;
  std::vector<size_t> open_;
};

class TokenWriter {
 public:
  // With a sink, the output is handed over in pieces of about kChunk
  // bytes as it grows; without one, it all stays in `out`.
  TokenWriter(const TokenDocument& doc, std::string& out, const JSONSink* sink)
      : doc_(doc), tokens_(doc.tokens), out_(out), sink_(sink) {}

  // Writes the value at token i; returns the index just past it.
  size_t Write(size_t i, int depth);

  void Drain() {
    if (sink_ != nullptr && !out_.empty()) {
      (*sink_)(out_);
      out_.clear();
    }
  }

 private:
  struct Member {
    std::string_view key;
    size_t value;  // token index; also the member's order in the input
  };

  size_t Next(size_t i) const {
    const Token& t = tokens_[i];
    return t.kind() == Token::kArray || t.kind() == Token::kObject ? t.value : i + 1;
  }
  void Newline(int depth) {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }
  void MaybeDrain() {
    if (out_.size() >= kChunk) Drain();
  }
  size_t WriteArray(size_t i, int depth);
  size_t WriteObject(size_t i, int depth);

  static constexpr size_t kChunk = 64 * 1024;

  const TokenDocument& doc_;
  const std::vector<Token>& tokens_;
  std::string& out_;
  const JSONSink* sink_;
  // Members of the objects being written, innermost last; shared so that
  // an object costs no allocation of its own.
  std::vector<Member> members_;
};

size_t TokenWriter::Write(size_t i, int depth) {
  const Token& t = tokens_[i];
  switch (t.kind()) {
    case Token::kNull:
      out_.append("null");
      break;
    case Token::kTrue:
      out_.append("true");
      break;
    case Token::kFalse:
      out_.append("false");
      break;
    case Token::kNumber:
      AppendNumberForJSON(out_, doc_.numbers[t.value]);
      break;
    case Token::kRawNumber:
      out_.append(doc_.Text(t));
      break;
    case Token::kString:
    case Token::kArenaString:
      AppendQuoted(out_, doc_.Text(t));
      break;
    case Token::kArray:
      return WriteArray(i, depth);
    case Token::kObject:
      return WriteObject(i, depth);
  }
  return i + 1;
}

size_t TokenWriter::WriteArray(size_t i, int depth) {
  const size_t end = tokens_[i].value;
  if (end == i + 1) {
    out_.append("[]");
    return end;
  }
  out_.push_back('[');
  for (size_t j = i + 1; j < end;) {
    if (j != i + 1) out_.push_back(',');
    Newline(depth + 1);
    j = Write(j, depth + 1);
    MaybeDrain();
  }
  Newline(depth);
  out_.push_back(']');
  return end;
}

size_t TokenWriter::WriteObject(size_t i, int depth) {
  const size_t end = tokens_[i].value;
  if (end == i + 1) {
    out_.append("{}");
    return end;
  }
  const size_t base = members_.size();
  for (size_t j = i + 1; j < end; j = Next(j + 1))
    members_.push_back({doc_.Text(tokens_[j]), j + 1});
  // Byte order of keys; among equal keys, input order, so that the last
  // one (which wins, as in ParseJSON) ends each run.
  std::sort(members_.begin() + static_cast<ptrdiff_t>(base), members_.end(),
            [](const Member& a, const Member& b) {
              const int c = a.key.compare(b.key);
              return c != 0 ? c < 0 : a.value < b.value;
            });
  out_.push_back('{');
  bool first = true;
  for (size_t m = base; m < members_.size(); ++m) {
    if (m + 1 < members_.size() && members_[m + 1].key == members_[m].key) continue;
    if (!first) out_.push_back(',');
    first = false;
    Newline(depth + 1);
    AppendQuoted(out_, members_[m].key);
    out_.append(": ");
    Write(members_[m].value, depth + 1);
    MaybeDrain();
  }
  members_.resize(base);
  Newline(depth);
  out_.push_back('}');
  return end;
}

}  // namespace

Expected<Value> ParseJSON(std::string_view text) {
  ValueBuilder builder;
  Parser parser(text, builder);
  if (!parser.Run()) return Fail(std::move(parser.error()));
  return builder.Take();
}

namespace {

// Parses into tokens, then writes them to `out` (and `sink`, if any).
std::optional<Error> Reindent(std::string_view text, std::string& out, const JSONSink* sink) {
  if (text.size() >= kMaxTokenInput) {
    Expected<Value> value = ParseJSON(text);
    if (!value) return std::move(value.error());
    AppendIndented(out, *value);
    if (sink != nullptr) {
      (*sink)(out);
      out.clear();
    }
    return std::nullopt;
  }
  TokenDocument doc;
  doc.input = text;
  // A token takes at least two bytes of input or so; a quarter of the
  // input size covers ordinary documents without regrowth, and capacity
  // that is never touched costs no memory.
  doc.tokens.reserve(text.size() / 4 + 16);
  TokenBuilder builder(doc);
  Parser parser(text, builder);
  if (!parser.Run()) return Error(std::move(parser.error()));
  TokenWriter writer(doc, out, sink);
  writer.Write(0, 0);
  writer.Drain();
  return std::nullopt;
}

}  // namespace

Expected<std::string> ReindentJSON(std::string_view text) {
  std::string out;
  // Indentation adds a fraction of the input; as above, unused capacity
  // is never touched.
  out.reserve(text.size() * 2 + 16);
  if (std::optional<Error> error = Reindent(text, out, nullptr))
    return zori::unexpected(std::move(*error));
  return out;
}

std::optional<Error> ReindentJSON(std::string_view text, const JSONSink& sink) {
  std::string out;
  return Reindent(text, out, &sink);
}

}  // namespace zori::output
