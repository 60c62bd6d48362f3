/*
 * Turns tunnel JSON into records and answers back into JSON text. The decoders parse the text,
 * then walk the object's members, matching keys without regard to ASCII case; unknown keys are
 * skipped and the first mistyped field ends the decoding with an error. The overload with a
 * separate body cuts that member out and hands the rest to the plain one, so field rules live in
 * one place. Encoding is written by hand, which fixes the key order.
 */
#include "tunnel/messages.h"

#include "base/base64.h"
#include "output/print.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "client/keys.h"
#include "output/json.h"
#include "output/json_scan.h"

namespace zori::tunnel {
namespace {

using output::Value;

Error TypeError(const Value& got, std::string_view field, std::string_view want) {
  return Error("json: cannot unmarshal " + output::KindName(got) + " into field " +
               std::string(field) + " of type " + std::string(want));
}

// A text field: a string sets it, null leaves it alone, anything else is
// a type error.
Expected<void> SetText(const Value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return zori::unexpected(TypeError(v, field, "string"));
  out = v.as_string();
  return {};
}

// Adds to the map rather than replacing it, and names keep their letter case, so two spellings of
// one header stay two entries. On an error, entries already stored remain, but the caller drops
// the record.
Expected<void> SetHeaders(const Value& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return zori::unexpected(TypeError(v, "tunnelRequest.headers", "map"));
  for (const auto& [name, value] : v.as_object()) {
    // Unlike in SetText, null here stores an empty value, so the header still exists.
    if (value.is_null()) {
      out[name] = "";
      continue;
    }
    if (!value.is_string())
      return zori::unexpected(TypeError(value, "tunnelRequest.headers", "string"));
    out[name] = value.as_string();
  }
  return {};
}

Expected<tunnelInfo> DecodeTunnelInfo(const Value& v) {
  tunnelInfo info;
  // A null element becomes an empty record, so [null] decodes to a list of one tunnel with no
  // name.
  if (v.is_null()) return info;
  if (!v.is_object()) {
    return Fail("json: cannot unmarshal " + output::KindName(v) + " into value of type tunnelInfo");
  }
  for (const auto& [key, value] : v.as_object()) {
    // Starts out as success, so a key that matches no branch passes the check below.
    Expected<void> ok;
    if (EqualFoldAscii(key, "name")) {
      ok = SetText(value, "tunnelInfo.name", info.Name);
    } else if (EqualFoldAscii(key, "redirect_address")) {
      ok = SetText(value, "tunnelInfo.redirect_address", info.RedirectAddress);
    }
    ZORI_TRY(ok);
  }
  return info;
}

}  // namespace

Expected<std::vector<tunnelInfo>> DecodeTunnelList(std::string_view body) {
  ZORI_TRY_ASSIGN(const auto& doc, output::ParseJSON(body));
  std::vector<tunnelInfo> tunnels;
  if (doc.is_null()) return tunnels;
  if (!doc.is_array()) {
    return Fail("json: cannot unmarshal " + output::KindName(doc) + " into a list of tunnels");
  }
  for (const Value& element : doc.as_array()) {
    // One undecodable element fails the whole list; no partial list is returned.
    ZORI_TRY_ASSIGN(auto info, DecodeTunnelInfo(element));
    tunnels.push_back(std::move(info));
  }
  return tunnels;
}

Expected<tunnelRequest> DecodeTunnelRequest(std::string_view message) {
  ZORI_TRY_ASSIGN(auto doc, output::ParseJSON(message));
  tunnelRequest req;
  if (doc.is_null()) return req;
  if (!doc.is_object()) {
    return Fail("json: cannot unmarshal " + output::KindName(doc) +
                " into value of type tunnelRequest");
  }
  // If two keys differ just in case, such as "ID" and "id", the one met later wins, unless it is
  // null, which keeps the earlier value.
  for (const auto& [key, value] : doc.as_object()) {
    Expected<void> ok;
    if (EqualFoldAscii(key, "id")) {
      ok = SetText(value, "tunnelRequest.id", req.ID);
    } else if (EqualFoldAscii(key, "method")) {
      ok = SetText(value, "tunnelRequest.method", req.Method);
    } else if (EqualFoldAscii(key, "path")) {
      ok = SetText(value, "tunnelRequest.path", req.Path);
    } else if (EqualFoldAscii(key, "query")) {
      ok = SetText(value, "tunnelRequest.query", req.Query);
    } else if (EqualFoldAscii(key, "headers")) {
      ok = SetHeaders(value, req.Headers);
    } else if (EqualFoldAscii(key, "body")) {
      ok = SetText(value, "tunnelRequest.body", req.Body);
    }
    ZORI_TRY(ok);
  }
  return req;
}

Expected<tunnelRequest> DecodeTunnelRequest(std::string_view message, std::string& body) {
  // Cleared first, so a failed decode never leaves the caller with bytes from an earlier message.
  body.clear();
  auto span = output::FindMember(message, "body", output::KeyCase::kAnyCase);
  std::string_view text;
  // The span is a pair of offsets, end exclusive, and covers the raw JSON value with its quotes.
  if (span) text = message.substr(span->first, span->second - span->first);
  // A plain Base64 string (no escapes) is decoded where it lies, and the
  // rest of the message, small, is read as usual with a null body.
  if (span && text.size() >= 2 && text.front() == '"' &&
      text.find('\\') == std::string_view::npos) {
    // For {"id":"7","body":"aGk="} the rest is {"id":"7","body":null}, and the four characters
    // between the quotes decode to "hi". The 4 in the reserve is the length of null.
    std::string rest;
    rest.reserve(message.size() - text.size() + 4);
    rest.append(message.substr(0, span->first));
    rest += "null";
    rest.append(message.substr(span->second));
    ZORI_TRY_ASSIGN(auto req, DecodeTunnelRequest(rest));
    // Text that is not Base64 leaves the body empty and the request still succeeds, whereas bad
    // JSON has already returned an error above.
    if (auto decoded = Base64Decode(text.substr(1, text.size() - 2), Base64Reading::kTolerant)) {
      body = std::move(*decoded);
    }
    return req;
  }
  // Reached when the body is missing, is not a string, or holds escapes such as "\/", which the
  // parser must undo before Base64 can be read. A number here still ends as a type error.
  ZORI_TRY_ASSIGN(auto req, DecodeTunnelRequest(message));
  if (!req.Body.empty()) {
    if (auto decoded = Base64Decode(req.Body, Base64Reading::kTolerant)) body = std::move(*decoded);
  }
  req.Body.clear();
  return req;
}

std::string EncodeTunnelResponse(const tunnelResponse& response) {
  std::string out;
  size_t headers = 0;
  // Six is the punctuation per header: four quotes, a colon and a comma.
  for (const auto& [name, value] : response.Headers) headers += name.size() + value.size() + 6;
  // The body's text needs no escapes: Base64 is safe in a JSON string.
  size_t body = response.raw.empty() ? response.Body.size() : (response.raw.size() + 2) / 3 * 4;
  // Base64 takes four characters for every three bytes begun, so 5 raw bytes count as (5 + 2) / 3
  // * 4 = 8. The 64 covers the fixed keys and punctuation. Escapes can exceed the estimate, which
  // then costs a reallocation and nothing else.
  out.reserve(64 + response.ID.size() + headers + body);
  out += "{\"id\":";
  output::AppendQuoted(out, response.ID);
  out += ",\"status\":";
  out += std::to_string(response.Status);
  out += ",\"headers\":{";
  bool first = true;
  for (const auto& [name, value] : response.Headers) {
    if (!first) out += ',';
    first = false;
    output::AppendQuoted(out, name);
    out += ':';
    output::AppendQuoted(out, value);
  }
  out += "},\"body\":";
  // An empty local answer also comes this way; its Body is empty too, so the message carries "".
  if (response.raw.empty()) {
    output::AppendQuoted(out, response.Body);
  } else {
    out += '"';
    Base64Append(out, response.raw);
    out += '"';
  }
  out += '}';
  return out;
}

tunnelResponse errResponse(const std::string& id, int status, const std::string& msg) {
  tunnelResponse response;
  response.ID = id;
  response.Status = status;
  response.Headers["Content-Type"] = "application/json";
  // Only what JSON requires is escaped, so the text reads as it was written.
  std::string body = "{\"error\":";
  output::AppendQuoted(body, msg, output::JSONEscaping::kMinimal);
  body += '}';
  // The text goes in Body, not raw, so it must be encoded here: EncodeTunnelResponse copies Body
  // as it stands.
  response.Body = Base64Encode(body);
  response.Error = msg;
  return response;
}

}  // namespace zori::tunnel
