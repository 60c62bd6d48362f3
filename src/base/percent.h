#pragma once

// The one rule for %XX escapes. What the client escapes, zori-local decodes
// back with the same table, so a name that survives one survives the other.

#include <optional>
#include <string>
#include <string_view>

namespace zori {

// The characters a URL never needs to escape: letters, digits and - . _ ~.
bool IsUnreserved(unsigned char c);

// The sub-delimiters a URL grammar lets several places carry raw:
// ! $ & ' ( ) * + , ; =
bool IsSubDelimiter(unsigned char c);

// Which bytes a place in a URL leaves as they are. Letters and digits are
// never escaped; the sets differ in the punctuation they keep.
enum class PercentSet {
  // Only - . _ ~ besides letters and digits: the dashboard's links.
  kUnreserved,
  // A whole path: only '?' (and what is never safe) is escaped.
  kPath,
  // One path segment: '/', ';', ',' and '?' are escaped too.
  kPathSegment,
  // A host name: sub-delimiters, ':' and brackets stay.
  kHost,
  // The user and password before '@'.
  kUserInfo,
  // A query key or value: every delimiter is escaped and a blank is '+'.
  kQueryComponent,
  // A fragment: delimiters and ! ( ) * stay.
  kFragment,
};

// Whether `c` is written as %XX in `set` (a blank in a query component is
// '+' instead).
bool PercentEscapes(unsigned char c, PercentSet set);

// `text` with the bytes `set` escapes written as %XX (upper-case digits).
// Unreserved by default: what a link of our own web views carries.
std::string PercentEncode(std::string_view text, PercentSet set = PercentSet::kUnreserved);

// What a '+' means to the decoder: itself in a path, a blank in a query.
enum class PlusSign { kLiteral, kBlank };

// `text` with each %XX turned back into its byte; nullopt when a '%' is
// not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text, PlusSign plus);

}  // namespace zori
