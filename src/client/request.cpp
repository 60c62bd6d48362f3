/*
 * Builds API requests and hands them to Send, either signed with the stored credentials or
 * unsigned to a base URL the caller names. For a signed request the body is prepared first,
 * because its SHA-256 digest goes into the signature and the signature headers must be in place
 * before sending. A failure at any step returns early, before anything is sent. The response
 * helpers read the whole body, and one of them turns a status of 400 or more into an error.
 */
#include "client/request.h"

#include <sodium.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/os.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "client/credentials.h"
#include "client/file_hash.h"
#include "client/keys.h"

namespace zori::client {
namespace {

// The body in the form Send takes, together with the digest that sign needs before the first byte
// goes out.
struct PreparedBody {
  BodySource source;
  std::string content_type;
  bool has_content_type = false;
  std::string digest;  // SHA-256 of the bytes sent
};

Expected<PreparedBody> Prepare(const RequestBody& body) {
  PreparedBody out;
  switch (body.kind) {
    case RequestBody::Kind::kNone:
      // A request without a body still gets a digest, that of empty input, so signing works the
      // same way for each kind.
      out.digest = Sha256("");
      break;
    case RequestBody::Kind::kJson: {
      // The bytes signed must be the bytes sent, so the body is written once, here.
      std::string bytes = output::WriteCompact(body.json);
      // The digest must be taken before the next line moves the bytes away.
      out.digest = Sha256(bytes);
      out.source = BodySource::Bytes(std::move(bytes));
      out.content_type = "application/json";
      out.has_content_type = true;
      break;
    }
    case RequestBody::Kind::kRaw:
      out.digest = Sha256(body.bytes);
      out.source = BodySource::Bytes(body.bytes);
      out.content_type = body.content_type;
      out.has_content_type = !body.content_type.empty();
      break;
    case RequestBody::Kind::kFile: {
      uint64_t size = 0;
      // The file is read through once here for its digest and size, then streamed from disk later.
      // It must not change in between, or the signed digest no longer fits the bytes sent.
      ZORI_TRY_ASSIGN(auto digest, Sha256File(body.file_path, &size));
      out.digest = std::move(digest);
      out.source = BodySource::File(body.file_path, size);
      out.content_type = body.content_type;
      out.has_content_type = !body.content_type.empty();
      break;
    }
  }
  return out;
}

}  // namespace

Expected<Response> Request(std::string_view method, std::string_view path, const RequestBody& body,
                           const Query& query, const RequestOptions& options) {
  ZORI_TRY_ASSIGN(auto creds, LoadCredentials());
  ZORI_TRY_ASSIGN(auto prepared, Prepare(body));

  HttpRequest req;
  req.method = std::string(method);
  if (prepared.has_content_type) req.headers.emplace_back("Content-Type", prepared.content_type);
  // With either the user name or the key missing, the request goes out unsigned; a key that is
  // present but does not parse is an error.
  if (!creds.Username.empty() && !creds.PrivateKey.empty()) {
    ZORI_TRY_ASSIGN(auto key, ParsePrivateKeyPEM(creds.PrivateKey));
    // sign gets `path` as the caller passed it; the base URL and the `query` entries merged
    // further down are not handed to it.
    for (auto& [name, value] : sign(key, creds.Username, method, path, prepared.digest)) {
      req.headers.emplace_back(name, value);
    }
  }
  ZORI_TRY_ASSIGN(auto url, ParseUrl(creds.BaseURL + std::string(path)));
  req.url = std::move(url);
  if (!query.empty()) {
    MergeQuery(req.url,
               std::vector<std::pair<std::string, std::string>>(query.begin(), query.end()));
  }
  bool raw = body.kind == RequestBody::Kind::kRaw || body.kind == RequestBody::Kind::kFile;
  // An explicit time-out wins. Otherwise raw bytes and files get 600 seconds, while JSON and empty
  // bodies get 30.
  req.timeout = options.timeout.value_or(raw ? kRawBodyTimeout : kApiTimeout);
  req.body = std::move(prepared.source);
  req.upload_progress = options.upload_progress;
  return Send(std::move(req));
}

Expected<Response> UnauthenticatedRequest(std::string_view method, std::string_view base_url,
                                          std::string_view path,
                                          const std::optional<output::Value>& json_body) {
  HttpRequest req;
  req.method = std::string(method);
  // Without a JSON value neither a body nor a Content-Type header is set.
  if (json_body) {
    req.body = BodySource::Bytes(output::WriteCompact(*json_body));
    req.headers.emplace_back("Content-Type", "application/json");
  }
  ZORI_TRY_ASSIGN(auto url, ParseUrl(std::string(base_url) + std::string(path)));
  req.url = std::move(url);
  req.timeout = kRegisterTimeout;
  return Send(std::move(req));
}

Expected<std::string> ReadBody(Response& response) { return response.ReadAll(); }

// The body is read before the status is judged, so the error can carry the server's own text. A
// failed read is returned as it is, whatever the status was.
Expected<std::string> CheckResponse(Response& response) {
  auto body = response.ReadAll();
  if (!body) return body;
  if (response.status >= 400) {
    return Fail("HTTP " + std::to_string(response.status) + ": " + *body);
  }
  return body;
}

}  // namespace zori::client
