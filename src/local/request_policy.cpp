#include "local/request_policy.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "local/origins.h"

namespace zori::local {
namespace {

std::string MediaType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  std::string lower(type);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

HeadDecision Refuse(Reply reply) {
  HeadDecision decision;
  decision.refusal = std::move(reply);
  return decision;
}

}  // namespace

HeadDecision DecideHead(const Router& router, const ServerOptions& options,
                        const std::string& listen_host, const HeadFacts& facts, Call& call) {
  // Each origin serves its own content and nothing else (origins.h).
  OriginRoute route =
      RouteOrigin(call.Header("Host"), std::move(call.target), listen_host, options.allowed_hosts);
  if (route.answer) return Refuse(std::move(*route.answer));
  call.target = std::move(route.target);
  if (!ParseTarget(call)) return Refuse(Reply::Error(400, "malformed request target"));
  if (auto elsewhere = CheckOriginPath(route.origin, call)) return Refuse(std::move(*elsewhere));
  HeadDecision decision;
  decision.info = router.Inspect(call);
  const RouteInfo& info = decision.info;
  bool relay = info.found && info.admission == Admission::kRelay;
  bool has_body = facts.chunked || facts.content_length.value_or(0) > 0;
  if (!relay) {
    // Browsers name the page that sent a request in Origin; the API
    // takes requests from programs only, never from a web page. Reading
    // what is public anyway (health, public files) stays open to pages.
    bool public_read = info.found && info.admission == Admission::kPublic &&
                       (call.method == "GET" || call.method == "HEAD");
    if (!public_read && !call.Header("Origin").empty()) {
      return Refuse(Reply::Error(403, "cross-origin requests are refused"));
    }
    // A page may also post a form or text without any Origin check of
    // its own; the API's unsigned routes take JSON only.
    if (has_body && info.found && info.admission == Admission::kPublic &&
        MediaType(call.Header("Content-Type")) != "application/json") {
      return Refuse(Reply::Error(415, "the request body must be application/json"));
    }
  }
  uint64_t limit = options.public_body_limit;
  // Some routes take less than any body the server takes.
  auto route_limit = [&](uint64_t server) {
    return info.body_limit ? std::min(server, info.body_limit) : server;
  };
  if (info.found && info.admission == Admission::kSigned) {
    auto user = router.CheckHeaders(call);
    if (!user) return Refuse(Reply::Error(user.error().status, user.error().message));
    limit = route_limit(options.body_limit);
    decision.signed_head = true;
    // Work off this thread is shared out by who asks for it.
    decision.work_key = "user " + user->id;
  } else if (relay) {
    limit = options.relay_body_limit;
  }
  if (facts.probation && !decision.signed_head) {
    // Beyond the client's share only a signed request or /health is
    // served, and /health closes the connection after its answer.
    bool health =
        info.found && call.path == "/health" && (call.method == "GET" || call.method == "HEAD");
    if (!health) {
      return Refuse(Reply::Error(503, "too many connections from " + std::string(facts.address) +
                                          " that have not signed a request"));
    }
    decision.close = true;
  }
  auto length = facts.content_length;
  if (length && *length > limit) {
    return Refuse(Reply::Error(
        413, "request body too large (at most " + std::to_string(limit) + " bytes here)"));
  }
  decision.limit = limit;
  if (facts.chunked || (length && *length > options.memory_body_limit)) {
    decision.next = HeadDecision::Next::kSpool;
    return decision;
  }
  if (length.value_or(0) > facts.memory_room) {
    return Refuse(Reply::Error(503, "the server is busy; try again shortly"));
  }
  decision.next = HeadDecision::Next::kMemory;
  return decision;
}

}  // namespace zori::local
