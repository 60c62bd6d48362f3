// Tunnel messages as the platform sends them, and what forwarding makes of
// them before anything reaches the local service.
//
// Input: one byte of options, then one WebSocket message. Bits 0-1 pick
// the tunnel's redirect address; with bit 2 set the request's own id is
// used as the address instead, so addresses are fuzzed too.
//
// Checked: a request that decodes either builds a local request or is
// refused; one that builds stays on the redirect address's host and port,
// carries no user info, and has a method, a target and headers that cannot
// break the request head; its body is the Base64 decoding or nothing. The
// answer and error messages always encode to the JSON they describe.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/http_header.h"
#include "client/http_internal.h"
#include "client/keys.h"
#include "output/json.h"
#include "tunnel/forward.h"
#include "tunnel/messages.h"

namespace {

namespace tunnel = zori::tunnel;
using zori::output::Value;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(std::min<size_t>(detail.size(), 4000)),
               detail.data());
  std::abort();
}

bool SafeInHead(std::string_view text, bool allow_blank) {
  return std::none_of(text.begin(), text.end(), [&](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\r' || c == '\n' || c == 0 || c == 0x7f || (c < 0x20 && c != '\t') ||
           (!allow_blank && (c == ' ' || c == '\t'));
  });
}

void CheckBuilt(const tunnel::tunnelRequest& req, const std::string& address) {
  auto local = tunnel::BuildLocalRequest(req, address);
  if (!local) return;
  std::string authority = address.substr(0, address.find_first_of("/?#"));
  if (local->url.HostPort() != authority) {
    Fail("target left the redirect address", local->url.String());
  }
  if (!local->url.user_info.empty()) Fail("target carries user info", local->url.String());
  if (local->url.scheme != "http") Fail("target is not plain HTTP", local->url.String());
  if (local->method.empty() || !zori::IsHeaderToken(local->method)) {
    Fail("method is not a token", local->method);
  }
  std::string uri = local->url.RequestUri();
  if (uri.empty() || uri[0] != '/' || !SafeInHead(uri, false)) Fail("unsafe request target", uri);
  for (const auto& [name, value] : local->headers) {
    if (!zori::IsHeaderToken(name)) Fail("header name is not a token", name);
    if (!SafeInHead(value, true)) Fail("header value could break the head", value);
  }
  auto decoded = zori::Base64Decode(req.Body, zori::Base64Reading::kTolerant);
  std::string want = decoded ? *decoded : "";
  if (local->body != want) Fail("body is not the Base64 decoding of the relayed one", req.Body);
}

void CheckAnswers(const tunnel::tunnelRequest& req) {
  tunnel::tunnelResponse response{req.ID, 200, req.Headers, req.Body};
  std::string encoded = tunnel::EncodeTunnelResponse(response);
  auto doc = zori::output::ParseJSON(encoded);
  if (!doc || !doc->is_object()) Fail("answer is not a JSON object", encoded);
  if ((*doc)["id"] != Value(req.ID) || (*doc)["body"] != Value(req.Body) ||
      (*doc)["status"] != Value(200.0)) {
    Fail("answer reads back differently", encoded);
  }
  const Value& headers = (*doc)["headers"];
  if (!headers.is_object() || headers.as_object().size() != req.Headers.size()) {
    Fail("answer headers read back differently", encoded);
  }
  for (const auto& [name, value] : req.Headers) {
    if (headers[name] != Value(value)) Fail("answer header reads back differently", encoded);
  }

  auto error = tunnel::errResponse(req.ID, 502, req.Path);
  auto body = zori::Base64Decode(error.Body);
  if (!body) Fail("error body is not Base64", error.Body);
  auto error_doc = zori::output::ParseJSON(*body);
  if (!error_doc || !error_doc->is_object() || error_doc->as_object().size() != 1 ||
      error_doc->GetString("error") != req.Path) {
    Fail("error body is not {\"error\": message}", *body);
  }
}

void CheckBase64(std::string_view text) {
  auto decoded = zori::Base64Decode(text, zori::Base64Reading::kTolerant);
  if (!decoded) return;
  auto again = zori::Base64Decode(zori::Base64Encode(*decoded), zori::Base64Reading::kTolerant);
  if (!again || *again != *decoded) Fail("Base64 decoding does not invert encoding", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kAddresses[] = {"127.0.0.1:8080", "localhost:3000/app", "[::1]:9000",
                                           "http://127.0.0.1:1"};
  std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)tunnel::DecodeTunnelList(message);
  CheckBase64(message);
  auto req = tunnel::DecodeTunnelRequest(message);
  if (!req) return 0;
  std::string address = (data[0] & 4) ? req->ID : kAddresses[data[0] & 3];
  CheckBuilt(*req, address);
  CheckAnswers(*req);
  CheckBase64(req->Body);
  return 0;
}
