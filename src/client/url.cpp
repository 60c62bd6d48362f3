// URL parsing and escaping. Our parse errors and request targets are fixed
// byte for byte, so the rules below follow one URL grammar closely,
// including its odd corners (an
// unvalidated query, a fragment that is checked but never sent).

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/hex.h"
#include "base/percent.h"
#include "base/quote.h"
#include "base/strings.h"
#include "client/http.h"
#include "client/http_internal.h"

namespace zori::client {
namespace {

// Relies on HexDigitValue giving a negative number for a character that is no hex digit.
bool IsHex(char c) { return HexDigitValue(c) >= 0; }

// Checks the whole text first and decodes it in one go at the end, so a caller gets either the
// full decoded text or an error quoting the first bad spot. A '+' turns into a blank only for a
// query component.
Expected<std::string> UnescapeChecked(std::string_view s, PercentSet mode) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // The bound keeps both digits inside the text: in "a%4" i is 1 and i + 2 equals the size, 3,
      // so the cut-off escape fails before s[3] is read.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail("invalid URL escape " + QuoteVisible(s.substr(i, 3)));
      }
      // Escapes in a host may only spell bytes of a non-ASCII name.
      if (mode == PercentSet::kHost && HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        // "%41" ends here because 4 is below 8, while "%C3" passes as part of a non-ASCII name.
        // "%25", the percent sign itself, is the one ASCII escape let through.
        return Fail("invalid URL escape " + QuoteVisible(s.substr(i, 3)));
      }
      i += 3;
      continue;
    }
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there, count as
    // below 0x80 and be tested as ASCII.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (mode == PercentSet::kHost && c < 0x80 && PercentEscapes(c, mode)) {
      return Fail("invalid character " + QuoteVisible(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  // Every escape was checked above, so decoding cannot fail.
  return *PercentDecode(
      s, mode == PercentSet::kQueryComponent ? PlusSign::kBlank : PlusSign::kLiteral);
}

// Whether `s` may be sent as it is: every byte either needs no escape in a
// path or is one of the characters a path may legally carry raw.
bool ValidEncodedPath(std::string_view s) {
  // A '%' passes whatever follows it; EscapedPath decodes the text afterwards, which catches a
  // broken escape.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return IsSubDelimiter(c) || c == ':' || c == '@' || c == '[' || c == ']' || c == '%' ||
           !PercentEscapes(c, PercentSet::kPath);
  });
}

// Takes the port with its leading colon. Both "" and a bare ":" pass, and ParseHost stores an
// empty port for either.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// '@' is allowed because ParseAuthority splits at the last one, so earlier ones land in here. A
// '%' is only let through; its digits are checked by UnescapeChecked later.
bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return IsUnreserved(c) || IsSubDelimiter(c) || c == ':' || c == '%' || c == '@';
  });
}

// Splits "host[:port]" or "[v6]:port" into the URL's host and port.
Expected<void> ParseHost(std::string_view text, Url& url) {
  std::string_view host = text;
  std::string_view port;
  // The brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8080" gives host
  // "::1" and port "8080". They are not stored; HostPort puts them back.
  if (!text.empty() && text[0] == '[') {
    size_t close = text.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colon_port = text.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail("invalid port " + QuoteVisible(colon_port) + " after host");
    }
    host = text.substr(1, close - 1);
    port = colon_port.empty() ? colon_port : colon_port.substr(1);
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = text.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Fail("invalid port " + QuoteVisible(colon_port) + " after host");
    }
    host = text.substr(0, colon);
    port = colon_port.substr(1);
  }
  // The URL is written only once the host has decoded, so a failure leaves its host and port as
  // they were.
  ZORI_TRY_ASSIGN(auto decoded, UnescapeChecked(host, PercentSet::kHost));
  url.host = std::move(decoded);
  url.port = std::string(port);
  return {};
}

// The host is parsed before the user info is looked at, so when both are bad the host's error is
// the one reported.
Expected<void> ParseAuthority(std::string_view authority, Url& url) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), url);
  if (!host) return host;
  if (at == std::string_view::npos) return {};
  std::string_view user_info = authority.substr(0, at);
  if (!ValidUserinfo(user_info)) return Fail("net/url: invalid userinfo");
  size_t colon = user_info.find(':');
  // The decoded name and password are thrown away; this only proves that their escapes are well
  // formed. What gets stored below is the text as typed, which String can print back unchanged.
  ZORI_TRY(UnescapeChecked(user_info.substr(0, colon), PercentSet::kUserInfo));
  if (colon != std::string_view::npos) {
    ZORI_TRY(UnescapeChecked(user_info.substr(colon + 1), PercentSet::kUserInfo));
  }
  url.user_info = std::string(user_info);
  return {};
}

// "/a%20b" decodes to "/a b", which encodes back to the same text, so raw_path stays empty.
// "/a%2Fb" decodes to "/a/b" and would come back with a plain slash, so the typed form is kept.
Expected<void> SetPath(Url& url, std::string_view typed) {
  ZORI_TRY_ASSIGN(auto path, UnescapeChecked(typed, PercentSet::kPath));
  url.path = std::move(path);
  // Only a spelling that differs from our own escaping needs remembering.
  url.raw_path =
      PercentEncode(url.path, PercentSet::kPath) == typed ? std::string() : std::string(typed);
  return {};
}

// A URL text without its fragment; errors carry no "parse" prefix yet.
Expected<Url> ParseNoFragment(std::string_view text) {
  if (std::any_of(text.begin(), text.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return Fail("net/url: invalid control character in URL");
  }
  Url url;
  if (text == "*") {
    url.path = "*";
    return url;
  }
  std::string_view rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      url.scheme = LowerAscii(text.substr(0, i));
      rest = text.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      // With a scheme but no slash after it, as in "mailto:bob", the rest has no host or path and
      // is kept undecoded.
      url.opaque = std::string(rest);
      return url;
    }
    // Such a text could be mistaken for one with a scheme. Only the part before the first slash
    // counts, so "a/b:c" is fine.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  bool has_authority = rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"));
  if (has_authority) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    ZORI_TRY(ParseAuthority(authority, url));
  }
  ZORI_TRY(SetPath(url, rest));
  return url;
}

// Adds the "parse" prefix to every error. A fault before the '#' quotes the text without its
// fragment; a fault in the fragment quotes all of it.
Expected<Url> ParseWithPrefix(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view main = text.substr(0, hash);
  auto url = ParseNoFragment(main);
  if (!url) return Fail("parse " + QuoteVisible(main) + ": " + url.error().message);
  if (hash != std::string_view::npos) {
    // The fragment never leaves this process, but a broken escape in it
    // still makes the whole URL invalid.
    auto frag = UnescapeChecked(text.substr(hash + 1), PercentSet::kFragment);
    if (!frag) return Fail("parse " + QuoteVisible(text) + ": " + frag.error().message);
  }
  return url;
}

// Merges a reference path into a base path and removes dot segments, with
// a trailing "." or ".." keeping the directory's closing slash.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  // A relative reference replaces what follows the base's last slash: "/a/b" and "../c" give
  // "/a/../c", which the loop below turns into "/c". An empty reference keeps the base and only
  // cleans it.
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drops the last element from the result, leaving out its leading slash for the search. With
      // nothing left to drop, ".." stays at the root.
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  // The empty element before a leading slash makes the loop add a second one, so "/a" has become
  // "//a" by now; this takes the extra slash off.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

// Falls back to the text as given when an escape is broken, so callers need no error path. A '+'
// stays a '+'.
std::string Unescape(std::string_view s) {
  auto out = UnescapeChecked(s, PercentSet::kPath);
  return out ? *out : std::string(s);
}

std::string Url::PortOrDefault() const {
  if (!port.empty()) return port;
  return scheme == "https" || scheme == "wss" ? "443" : "80";
}

// A colon in the stored host can only be told from the port's by brackets, so such a host gets
// them back. A default port is not added.
std::string Url::HostPort() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

// raw_path is only a hint: it is used while it still decodes to path. Code that changes path alone
// thus gets a fresh encoding, not the stale spelling.
std::string Url::EscapedPath() const {
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    auto decoded = UnescapeChecked(raw_path, PercentSet::kPath);
    if (decoded && *decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return PercentEncode(path, PercentSet::kPath);
}

std::string Url::RequestUri() const {
  std::string out = opaque;
  if (out.empty()) {
    out = EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    // Parsing never yields an opaque part that starts with a slash, so this serves URLs whose
    // fields were filled in directly.
    out = scheme + ":" + out;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  return out;
}

// Prints the user info with any password in it; RedactedString is the form for display.
std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !user_info.empty()) {
      if (!host.empty() || !path.empty() || !user_info.empty()) out += "//";
      if (!user_info.empty()) out += user_info + "@";
      out += HostPort();
    }
    std::string escaped = EscapedPath();
    if (!escaped.empty() && escaped[0] != '/' && !host.empty()) out += '/';
    // Without the "./", a relative path such as "a:b" would be read back as scheme "a".
    if (out.empty() && escaped.substr(0, escaped.find('/')).find(':') != std::string::npos) {
      out += "./";
    }
    out += escaped;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  return out;
}

Expected<Url> ParseUrl(std::string_view text) { return ParseWithPrefix(text); }

Expected<Url> ResolveReference(const Url& base, std::string_view ref_text) {
  auto parsed = ParseWithPrefix(ref_text);
  if (!parsed) return parsed;
  Url url = std::move(*parsed);
  // Must be worked out before the base's scheme is filled in, or every reference would look
  // absolute. "//other/x" counts as absolute through its host and takes only the scheme from the
  // base.
  bool absolute = !url.scheme.empty() || !url.host.empty() || !url.user_info.empty();
  if (url.scheme.empty()) url.scheme = base.scheme;
  if (absolute) {
    ZORI_TRY(SetPath(url, ResolvePath(url.EscapedPath(), "")));
    return url;
  }
  if (!url.opaque.empty()) {
    url.user_info.clear();
    url.host.clear();
    url.port.clear();
    url.path.clear();
    url.raw_path.clear();
    return url;
  }
  // An empty reference keeps the base's query, but "?" sets force_query and so replaces it with an
  // empty one.
  if (url.path.empty() && !url.force_query && url.raw_query.empty()) {
    url.raw_query = base.raw_query;
  }
  url.host = base.host;
  url.port = base.port;
  url.user_info = base.user_info;
  if (url.path.empty() && !base.opaque.empty()) {
    url.opaque = base.opaque;
    return url;
  }
  // Both paths are merged in escaped form, so a "%2F" stays inside its element and is not taken
  // for a separator.
  ZORI_TRY(SetPath(url, ResolvePath(base.EscapedPath(), url.EscapedPath())));
  return url;
}

std::string QueryEscape(std::string_view s) {
  return PercentEncode(s, PercentSet::kQueryComponent);
}

std::string PathEscape(std::string_view s) { return PercentEncode(s, PercentSet::kPathSegment); }

// Keeps repeated keys in their order and splits at the first '=', so "a=b=c" has the value "b=c"
// and a bare "a" an empty one. Pairs with a broken escape are dropped without an error.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Semicolons once separated pairs too; a pair holding one is refused
    // rather than guessed at.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = UnescapeChecked(pair.substr(0, eq), PercentSet::kQueryComponent);
    auto value =
        UnescapeChecked(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                        PercentSet::kQueryComponent);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// With no parameters the query stays byte for byte as it was; otherwise it is rebuilt, sorted by
// key, without the pairs ParseQuery drops.
void MergeQuery(Url& url, const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return;
  std::map<std::string, std::vector<std::string>> values;
  for (auto& [key, value] : ParseQuery(url.raw_query)) values[key].push_back(value);
  // Replaces all earlier values of the key: "b=2&a=1&a=3" with a=9 becomes "a=9&b=2". If params
  // repeats a key, its last value wins.
  for (auto& [key, value] : params) values[key] = {value};
  std::string out;
  for (auto& [key, list] : values) {
    for (auto& value : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  url.raw_query = std::move(out);
}

// "bob:secret" is shown as "bob:***"; user info without a colon holds no password and is printed
// as it is. The change is made on a copy, so the caller's URL can still be used for the request.
std::string RedactedString(const Url& url) {
  size_t colon = url.user_info.find(':');
  if (colon == std::string::npos) return url.String();
  Url copy = url;
  copy.user_info = url.user_info.substr(0, colon) + ":***";
  return copy.String();
}

}  // namespace zori::client
