/*
 * Turns the bytes of a stored mail into decoded headers and one readable text, and lists the
 * outbox's files. ParseMail first cuts the message into raw headers and a body with SplitPart,
 * then decodes the headers for display, while TextOf works from the raw ones to find the text.
 * TextOf calls SplitPart and itself again for the parts of a multipart body. Malformed input does
 * not raise an error: what cannot be decoded is mostly kept as it was written.
 */
#include "local/dashboard/mail.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "base/base64.h"
#include "base/hex.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace zori::local::dashboard {
namespace {

// Multipart messages nest; past this depth the rest is not looked into.
constexpr int kMaxDepth = 4;

// The result is a view into the caller's text, so it must not outlive that. The cast to unsigned
// char is needed because isspace is undefined for negative values, which bytes above 127 can be.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// A Latin-1 byte is also its Unicode code point, so byte 0xE9 becomes U+00E9, two bytes in UTF-8.
// The loop variable is unsigned to keep such bytes from turning negative.
std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  for (unsigned char c : text) AppendUtf8(out, c);
  return out;
}

// Names are compared in lower case and as a whole. For any other charset the callers leave the
// bytes unconverted.
bool IsLatin1(std::string_view charset) {
  std::string c = LowerAscii(charset);
  return c == "iso-8859-1" || c == "latin1" || c == "latin-1" || c == "windows-1252";
}

// In an encoded header word ("=?...?Q?...?=") "_" stands for a blank; in a
// body it is itself.
enum class Underscore { kItself, kBlank };

// "=41" becomes "A", and "=" at the end of a line joins it to the next. An "=" followed by
// anything else is kept as a plain character, so damaged text stays visible.
std::string DecodeQuotedPrintable(std::string_view text, Underscore underscore) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
        HexDigitValue(text[i + 2]) >= 0) {
      // The first digit gives the high four bits: "=C3" is 12 << 4 | 3, which is 195.
      out += static_cast<char>(HexDigitValue(text[i + 1]) << 4 | HexDigitValue(text[i + 2]));
      i += 2;
    } else if (c == '=' &&
               (text.substr(i + 1).starts_with("\r\n") || text.substr(i + 1).starts_with("\n"))) {
      // A soft line break.
      i += text[i + 1] == '\r' ? 2 : 1;
    } else if (c == '_' && underscore == Underscore::kBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Mail wraps base64 over many lines, so white space is removed before decoding. If decoding fails,
// the text is returned as it came.
std::string DecodeBase64Lines(std::string_view text) {
  std::string plain;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) plain += c;
  }
  auto decoded = Base64Decode(plain);
  return decoded ? *decoded : std::string(text);
}

// One encoded word's text, or nullopt when `word` is not one.
std::optional<std::string> DecodeWord(std::string_view word) {
  if (!word.starts_with("=?") || !word.ends_with("?=") || word.size() < 8) return std::nullopt;
  std::string_view inner = word.substr(2, word.size() - 4);
  size_t q1 = inner.find('?');
  // The encoding must be exactly one letter between two question marks. In "x?Q?abc" q1 is 1, the
  // letter is at 2, the next mark at 3 and the payload starts at 4.
  if (q1 == std::string_view::npos || q1 + 2 >= inner.size() || inner[q1 + 2] != '?') {
    return std::nullopt;
  }
  std::string_view charset = inner.substr(0, q1);
  charset = charset.substr(0, charset.find('*'));  // RFC 2231 language
  char encoding = static_cast<char>(std::toupper(static_cast<unsigned char>(inner[q1 + 1])));
  std::string_view payload = inner.substr(q1 + 3);
  std::string bytes;
  if (encoding == 'B') {
    auto decoded = Base64Decode(payload);
    if (!decoded) return std::nullopt;
    bytes = *decoded;
  } else if (encoding == 'Q') {
    bytes = DecodeQuotedPrintable(payload, Underscore::kBlank);
  } else {
    return std::nullopt;
  }
  return IsLatin1(charset) ? Latin1ToUtf8(bytes) : bytes;
}

// The value of parameter `name` of a structured header ("boundary",
// "charset"), unquoted; empty when absent.
std::string Parameter(std::string_view header, std::string_view name) {
  // The search starts at the first ";", which skips the media type in front of the parameters.
  size_t at = 0;
  while ((at = header.find(';', at)) != std::string_view::npos) {
    std::string_view rest = Trim(header.substr(++at));
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualFoldAscii(Trim(rest.substr(0, eq)), name)) continue;
    std::string_view value = Trim(rest.substr(eq + 1));
    if (value.starts_with('"')) {
      size_t close = value.find('"', 1);
      // `close` counts from the opening quote, so the length is one less: for "abc" in quotes it
      // is 4 and three characters are taken. Without a closing quote the rest of the header is
      // used.
      return std::string(value.substr(1, close == std::string_view::npos ? close : close - 1));
    }
    return std::string(Trim(value.substr(0, value.find(';'))));
  }
  return "";
}

// One message or one part of a multipart. The headers are copies, but `body` is a view into the
// bytes given to SplitPart, which must outlive it.
struct Part {
  std::vector<std::pair<std::string, std::string>> headers;  // raw values
  std::string_view body;
};

Part SplitPart(std::string_view bytes) {
  Part part;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t eol = bytes.find('\n', at);
    std::string_view line = bytes.substr(at, eol == std::string_view::npos ? eol : eol - at);
    size_t next = eol == std::string_view::npos ? bytes.size() : eol + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The first empty line ends the headers. Without one, all lines count as headers and the body
    // is empty.
    if (line.empty()) {
      at = next;
      break;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !part.headers.empty()) {
      // A folded line continues the header before it; its leading blank is kept as the separator.
      part.headers.back().second += line;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      part.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                std::string(Trim(line.substr(colon + 1))));
    }
    at = next;
  }
  part.body = bytes.substr(std::min(at, bytes.size()));
  return part;
}

std::string RawHeader(const Part& part, std::string_view name) {
  for (const auto& [k, v] : part.headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

// Which parts TextOf takes: text/plain only, or any text/*.
enum class TextKind { kPlainOnly, kAny };

// The text of `part`, looking into multiparts; TextKind::kPlainOnly skips
// text other than text/plain.
std::optional<std::string> TextOf(const Part& part, TextKind kind, int depth) {
  std::string type = RawHeader(part, "Content-Type");
  std::string media = LowerAscii(Trim(std::string_view(type).substr(0, type.find(';'))));
  if (media.empty()) media = "text/plain";
  if (media.starts_with("multipart/")) {
    std::string boundary = Parameter(type, "boundary");
    // The top level is depth 0, so multiparts are opened at depths 0 to 3. Text inside the last of
    // them, at depth 4, is still read.
    if (boundary.empty() || depth >= kMaxDepth) return std::nullopt;
    std::string delimiter = "--" + boundary;
    std::string_view body = part.body;
    size_t at = body.find(delimiter);
    while (at != std::string_view::npos) {
      size_t start = body.find('\n', at);
      if (start == std::string_view::npos) break;
      if (body.substr(at + delimiter.size()).starts_with("--")) break;  // the end
      // The search begins at the line feed that ends the delimiter line, so a part with nothing in
      // it is found as well: there `end` equals `start` and the length is 0.
      size_t end = body.find("\n" + delimiter, start);
      std::string_view inner =
          body.substr(start + 1, end == std::string_view::npos ? end : end - start);
      // The first part that yields text wins, searching nested multiparts before later siblings.
      if (auto text = TextOf(SplitPart(inner), kind, depth + 1)) return text;
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
    return std::nullopt;
  }
  if (!media.starts_with("text/") || (kind == TextKind::kPlainOnly && media != "text/plain"))
    return std::nullopt;
  std::string encoding = LowerAscii(Trim(RawHeader(part, "Content-Transfer-Encoding")));
  std::string text;
  if (encoding == "base64") {
    text = DecodeBase64Lines(part.body);
  } else if (encoding == "quoted-printable") {
    text = DecodeQuotedPrintable(part.body, Underscore::kItself);
  } else {
    text = std::string(part.body);
  }
  // The charset applies to the decoded bytes, so this must come after the transfer encoding is
  // undone.
  if (IsLatin1(Parameter(type, "charset"))) text = Latin1ToUtf8(text);
  return text;
}

}  // namespace

std::string MailMessage::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

std::string DecodeHeaderValue(std::string_view value) {
  std::string out;
  bool last_was_word = false;
  std::string pending_space;
  size_t at = 0;
  while (at < value.size()) {
    size_t start = value.find("=?", at);
    if (start == std::string_view::npos) {
      out += pending_space;
      out += value.substr(at);
      break;
    }
    // An encoded word ends at the first "?=" after its charset and encoding.
    size_t q1 = value.find('?', start + 2);
    // The search for the end must start after the second "?". In "=?utf-8?Q?=41?=" the payload
    // begins with "=", and a search from the start would take the "?=" before "41" as the end.
    size_t q2 = q1 == std::string_view::npos ? q1 : value.find('?', q1 + 1);
    size_t end = q2 == std::string_view::npos ? q2 : value.find("?=", q2 + 1);
    std::string_view between = value.substr(at, start - at);
    if (end == std::string_view::npos) {
      out += pending_space;
      out += value.substr(at);
      break;
    }
    std::optional<std::string> word = DecodeWord(value.substr(start, end + 2 - start));
    // An empty gap counts as blank too, so "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives "ab".
    bool blank = Trim(between).empty();
    // White space between two encoded words is not part of the text.
    if (!(word && last_was_word && blank)) out += between;
    if (word) {
      out += *word;
    } else {
      // A word that does not decode is shown as written, and the white space around it stays.
      out += value.substr(start, end + 2 - start);
    }
    last_was_word = word.has_value();
    at = end + 2;
  }
  return out;
}

MailMessage ParseMail(std::string_view bytes) {
  Part top = SplitPart(bytes);
  MailMessage message;
  for (const auto& [name, value] : top.headers) {
    message.headers.emplace_back(name, DecodeHeaderValue(value));
  }
  // Two passes: an HTML part that comes before the plain one must not win, so other text types are
  // tried only when the whole message has no text/plain.
  auto text = TextOf(top, TextKind::kPlainOnly, 0);
  if (!text) text = TextOf(top, TextKind::kAny, 0);
  if (text) {
    message.text = std::move(*text);
    // Tells a message with an empty text from one without any text part.
    message.has_text = true;
  }
  return message;
}

bool IsMailName(std::string_view name) {
  // At least one character must stand before ".eml", and a leading dot is refused. With the
  // characters allowed below no slash can pass, so a name cannot point into another directory.
  if (name.size() <= 4 || name.size() > 255 || !name.ends_with(".eml") || name.front() == '.') {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

std::vector<std::string> ListMail(const std::string& outbox) {
  std::vector<std::string> names;
  // The handle is closed on every return; the deleter does not run for a null pointer.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(outbox.c_str()), ::closedir);
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir.get())) {
    if (IsMailName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  // Sorting through reverse iterators puts the greatest name first, which is the latest time for
  // names that begin with it.
  std::sort(names.rbegin(), names.rend());
  return names;
}

std::string CaughtAt(std::string_view name) {
  // YYYYMMDDTHHMMSSZ
  if (name.size() < 16 || name[8] != 'T' || name[15] != 'Z') return "";
  // Positions 8 and 15 are left out, as they hold the "T" and "Z" checked above. Whatever follows
  // the "Z" is ignored.
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return "";
  }
  std::string t(name);
  return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " + t.substr(9, 2) + ":" +
         t.substr(11, 2) + ":" + t.substr(13, 2) + " UTC";
}

}  // namespace zori::local::dashboard
