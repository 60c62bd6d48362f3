#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/http.h"
#include "output/json.h"

namespace zori::client {

using Response = HttpResponse;
using Query = std::map<std::string, std::string>;

inline constexpr std::chrono::seconds kApiTimeout{30};
inline constexpr std::chrono::seconds kRawBodyTimeout{600};
inline constexpr std::chrono::seconds kRegisterTimeout{15};
inline constexpr std::chrono::seconds kHealthTimeout{5};

// What a request carries: nothing, a JSON document (written canonically,
// so the bytes signed are the bytes sent), raw bytes, or a file streamed
// from disk. Raw bodies and files carry their own content type, which may
// be empty (then no Content-Type header is sent).
struct RequestBody {
  enum class Kind { kNone, kJson, kRaw, kFile };
  Kind kind = Kind::kNone;
  output::Value json;
  std::string bytes;
  std::string file_path;
  std::string content_type;

  static RequestBody None() { return {}; }
  static RequestBody Json(output::Value v) {
    RequestBody b;
    b.kind = Kind::kJson;
    b.json = std::move(v);
    return b;
  }
  static RequestBody Raw(std::string bytes, std::string content_type) {
    RequestBody b;
    b.kind = Kind::kRaw;
    b.bytes = std::move(bytes);
    b.content_type = std::move(content_type);
    return b;
  }
  static RequestBody File(std::string path, std::string content_type) {
    RequestBody b;
    b.kind = Kind::kFile;
    b.file_path = std::move(path);
    b.content_type = std::move(content_type);
    return b;
  }
};

struct RequestOptions {
  ProgressFn upload_progress;
  // Overrides the time-out the body kind implies.
  std::optional<std::chrono::milliseconds> timeout;
};

// A signed request to the active profile's base URL joined with `path`.
// `query` entries are merged into the path's own query, sorted by key.
Expected<Response> Request(std::string_view method, std::string_view path,
                           const RequestBody& body = {}, const Query& query = {},
                           const RequestOptions& options = {});

// An unsigned request to an explicit base URL (registration).
Expected<Response> UnauthenticatedRequest(std::string_view method, std::string_view base_url,
                                          std::string_view path,
                                          const std::optional<output::Value>& json_body);

Expected<std::string> ReadBody(Response& response);
// The body, or "HTTP <status>: <body>" when the status is 400 or more.
Expected<std::string> CheckResponse(Response& response);

}  // namespace zori::client
