#pragma once

// The records a tunnel works with: the tunnel list entries and the two
// messages of the tunnel WebSocket, with their JSON forms.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zori::tunnel {

// What the connector needs of a tunnel record.
struct tunnelInfo {
  std::string Name;
  std::string RedirectAddress;
};

// One relayed HTTP request, as the platform sends it.
struct tunnelRequest {
  std::string ID;
  std::string Method;
  std::string Path;
  std::string Query;  // without the '?'
  std::map<std::string, std::string> Headers;
  std::string Body;  // standard Base64
};

// The answer to one relayed request.
struct tunnelResponse {
  std::string ID;
  int Status = 0;
  std::map<std::string, std::string> Headers;
  std::string Body;  // standard Base64
  // Ours, not the platform's: the local service's answer keeps its bytes
  // here and Body empty; they are encoded into the message as it is built,
  // so a large answer is held once as bytes and once as the message, never
  // a third time as Base64. Never sent as such.
  std::string raw;
  // Set by errResponse: the answer did not come from the local service,
  // and this is why. Never sent; only the inspector shows it.
  std::string Error;
};

// The platform's tunnel list: a JSON array of records (null is an empty
// list). Keys match in any letter case; other keys are ignored.
Expected<std::vector<tunnelInfo>> DecodeTunnelList(std::string_view body);

// A tunnelRequest from one WebSocket message. A field of the wrong JSON
// type makes the whole message undecodable.
Expected<tunnelRequest> DecodeTunnelRequest(std::string_view message);
// The same, with the body decoded from Base64 straight out of `message`
// into `body` (left empty when the text is not Base64) and `Body` left
// empty: a large body is never held as text a second time.
Expected<tunnelRequest> DecodeTunnelRequest(std::string_view message, std::string& body);

// {"id":..,"status":..,"headers":{..},"body":..} in that key order, with
// the canonical escaping; headers is always an object. The body is `raw` in
// Base64 when `raw` holds bytes, else Body.
std::string EncodeTunnelResponse(const tunnelResponse& response);

// An error answer whose body is {"error":"<msg>"} as JSON.
tunnelResponse errResponse(const std::string& id, int status, const std::string& msg);

}  // namespace zori::tunnel
