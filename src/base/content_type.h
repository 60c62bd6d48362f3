#pragma once

// Content types by file name, the same for the client's uploads and the
// server's stored files.

#include <optional>
#include <string>
#include <string_view>

namespace zori {

// The extension of a file name: its last path element from the last dot
// on, dot included; empty when that element has no dot.
std::string FileExtension(std::string_view name);

// The client's own type for an extension such as ".png", compared without
// regard to case; these answers never change with the machine.
std::optional<std::string> BuiltInMimeType(std::string_view extension);

// The type a mime.types text ("type ext ext ..." lines, '#' comments)
// gives an extension, case ignored, the first entry winning. Text types
// gain the UTF-8 charset the built-in text types carry.
std::optional<std::string> MimeTypeFromDatabase(std::string_view mime_types,
                                                std::string_view extension);

inline constexpr const char* kSystemMimeTypes = "/etc/mime.types";
inline constexpr const char* kDefaultContentType = "application/octet-stream";

// The content type to upload a local file with: by its name's extension
// through the built-in table extended by the system's database, else
// "application/octet-stream".
std::string ContentTypeFor(std::string_view file_name);

}  // namespace zori
