/*
 * Finds a content type from a file name in three steps. ContentTypeFor takes the extension, asks
 * the built-in table, and reads the system's mime.types file just when the table has no answer, so
 * a local entry can add a type but not override a built-in one. An unreadable database is no
 * error: the default type is returned, as it is for names without a usable extension.
 */
#include "base/content_type.h"

#include <utility>

#include "base/os.h"
#include "base/strings.h"

namespace zori {
namespace {

// Text types are sent with their charset, as the built-in ones are: the
// platform serves them back with the header it was given.
std::string WithCharset(std::string type) {
  // A type that already has a parameter is left as it is, so a charset is not added twice.
  if (type.starts_with("text/") && type.find(';') == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

// BuiltInMimeType returns these strings as they stand, without WithCharset, so a new text type has
// to carry its charset here. The search is linear and the order is free as long as no extension
// appears twice.
constexpr std::pair<const char*, const char*> kBuiltInTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
};

}  // namespace

std::string FileExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // The dot is sought in the last element alone, so "conf.d/hosts" has no extension. "a.tar.gz"
  // gives ".gz", ".profile" gives all of ".profile", and "name." gives just ".".
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(base.substr(dot));
}

namespace {

// Calls `fn(type, extension)` for each extension of a mime.types text, in
// file order, until it returns true.
template <class Fn>
void ForEachMimeEntry(std::string_view text, Fn&& fn) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty()) {
    // Without a final newline end is npos; substr then takes the whole rest, and text becomes
    // empty, which ends the loop.
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Cutting at '#' before splitting also drops a comment that follows entries on the same line.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::string_view type;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && blank(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !blank(line[i])) ++i;
      // An empty word means that only blanks were left on the line.
      if (start == i) break;
      std::string_view word = line.substr(start, i - start);
      // The first word of a line is its type and the later ones are extensions, so a line with a
      // type alone makes no call. Both are views into text and live no longer than it does.
      if (type.empty()) {
        if (word.find('/') == std::string_view::npos) break;  // not a type line
        type = word;
      } else if (fn(type, word)) {
        return;
      }
    }
  }
}

}  // namespace

std::optional<std::string> BuiltInMimeType(std::string_view extension) {
  for (const auto& [ext, type] : kBuiltInTypes) {
    if (EqualFoldAscii(ext, extension)) return type;
  }
  return std::nullopt;
}

std::optional<std::string> MimeTypeFromDatabase(std::string_view mime_types,
                                                std::string_view extension) {
  // The database lists extensions without the dot: ".png" is compared as "png". A lone "." would
  // leave nothing to compare.
  if (!extension.starts_with('.') || extension.size() < 2) return std::nullopt;
  std::optional<std::string> found;
  ForEachMimeEntry(mime_types, [&](std::string_view type, std::string_view entry) {
    // Returning false goes on to the next entry; true stops the walk, which makes the first match
    // win.
    if (!EqualFoldAscii(entry, extension.substr(1))) return false;
    found = WithCharset(LowerAscii(type));
    return true;
  });
  return found;
}

std::string ContentTypeFor(std::string_view file_name) {
  std::string ext = FileExtension(file_name);
  // Covers both the empty extension and the lone dot of "name.".
  if (ext.size() < 2) return kDefaultContentType;
  if (auto type = BuiltInMimeType(ext)) return *type;
  if (auto text = ReadFile(kSystemMimeTypes)) {
    if (auto type = MimeTypeFromDatabase(*text, ext)) return *type;
  }
  return kDefaultContentType;
}

}  // namespace zori
