#include "local/tunnel_hub.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/base64.h"
#include "base/http_header.h"
#include "base/strings.h"
#include "local/platform.h"
#include "output/json.h"
#include "output/json_scan.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

// Headers that belong to one hop: neither the inbound request's nor the
// local answer's are passed on. The lengths are those of the bodies sent.
constexpr std::string_view kHopHeaders[] = {"Connection",
                                            "Keep-Alive",
                                            "Proxy-Connection",
                                            "Proxy-Authenticate",
                                            "Proxy-Authorization",
                                            "TE",
                                            "Trailer",
                                            "Transfer-Encoding",
                                            "Upgrade",
                                            "Content-Length"};

bool IsHopHeader(std::string_view name) {
  return std::any_of(std::begin(kHopHeaders), std::end(kHopHeaders),
                     [&](std::string_view hop) { return EqualFoldAscii(hop, name); });
}

// The relay says itself where a request came from. A service behind it
// may trust any of these to name the caller, so whatever a caller put in
// them, in any letter case, is dropped: every X-Forwarded-*, and the other
// names proxies use for the same facts.
constexpr std::string_view kForwardedHeaders[] = {"Forwarded", "X-Real-IP", "True-Client-IP",
                                                  "X-Client-IP"};
constexpr std::string_view kForwardedPrefix = "X-Forwarded-";

bool IsForwardedHeader(std::string_view name) {
  if (name.size() >= kForwardedPrefix.size() &&
      EqualFoldAscii(name.substr(0, kForwardedPrefix.size()), kForwardedPrefix)) {
    return true;
  }
  return std::any_of(std::begin(kForwardedHeaders), std::end(kForwardedHeaders),
                     [&](std::string_view f) { return EqualFoldAscii(f, name); });
}

// A value of a Forwarded element: a token as it is, anything else quoted.
// An IPv6 address is a node in brackets, which is never a token.
std::string ForwardedValue(std::string_view value) {
  if (IsHeaderToken(value)) return std::string(value);
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The names a Connection header lists belong to this hop as well.
std::vector<std::string> ConnectionTokens(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> tokens;
  for (const auto& [name, value] : headers) {
    if (!EqualFoldAscii(name, "Connection")) continue;
    size_t at = 0;
    while (at <= value.size()) {
      size_t comma = value.find(',', at);
      if (comma == std::string::npos) comma = value.size();
      std::string_view token(value.data() + at, comma - at);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) {
        token.remove_prefix(1);
      }
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) {
        token.remove_suffix(1);
      }
      if (!token.empty()) tokens.emplace_back(token);
      at = comma + 1;
    }
  }
  return tokens;
}

// The answer's headers together may not exceed what this server accepts
// in a request's headers.
constexpr size_t kMaxAnswerHeaderBytes = 64 * 1024;

Reply Failed(int status, std::string_view message) { return Reply::Error(status, message); }

// A relayed path is kept for the dashboard up to this many bytes.
constexpr size_t kMaxRecordedPath = 1024;

// Base64 text of at most `bytes` decoded bytes.
uint64_t Base64Size(uint64_t bytes) { return (bytes + 2) / 3 * 4; }

// The dashboard's cookie is sent by the browser with every request to
// this host, tunnel paths included; the service behind a tunnel (another
// user's program, perhaps) must not see it. The other cookies pass.
std::string WithoutDashboardCookie(std::string_view value) {
  std::string kept;
  size_t at = 0;
  while (at <= value.size()) {
    size_t semi = value.find(';', at);
    if (semi == std::string_view::npos) semi = value.size();
    std::string_view pair = value.substr(at, semi - at);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    std::string_view name = pair.substr(0, pair.find('='));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!pair.empty() && name != kDashboardCookie) {
      if (!kept.empty()) kept += "; ";
      kept += pair;
    }
    at = semi + 1;
  }
  return kept;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ForwardHeaders(const RelayRequest& request) {
  std::vector<std::string> hop_named = ConnectionTokens(request.headers);
  auto named_by_connection = [&](std::string_view name) {
    return std::any_of(hop_named.begin(), hop_named.end(),
                       [&](const std::string& t) { return EqualFoldAscii(t, name); });
  };
  // One value per name: repeated headers, in any letter case, are joined
  // as HTTP allows, under the first spelling seen.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) {
    if (IsHopHeader(name) || EqualFoldAscii(name, "Host") || IsForwardedHeader(name) ||
        named_by_connection(name)) {
      continue;
    }
    // Cookies join with "; ", other headers with ", ".
    std::string text = value;
    std::string_view joiner = ", ";
    if (EqualFoldAscii(name, "Cookie")) {
      text = WithoutDashboardCookie(value);
      if (text.empty()) continue;
      joiner = "; ";
    }
    auto same = std::find_if(headers.begin(), headers.end(), [&name = name](const auto& h) {
      return EqualFoldAscii(h.first, name);
    });
    if (same == headers.end()) {
      headers.emplace_back(name, std::move(text));
    } else {
      same->second += std::string(joiner) + text;
    }
  }
  // What the relay itself saw: the caller's address, the scheme and port it
  // reached us on, and the Host it asked for (already checked to be one of
  // ours); the same facts twice, in the old headers and in Forwarded.
  std::string forwarded;
  if (!request.client_ip.empty()) {
    headers.emplace_back("X-Forwarded-For", request.client_ip);
    headers.emplace_back("X-Real-IP", request.client_ip);
    bool v6 = request.client_ip.find(':') != std::string::npos;
    forwarded = "for=" + ForwardedValue(v6 ? "[" + request.client_ip + "]" : request.client_ip);
  }
  headers.emplace_back("X-Forwarded-Proto", "http");
  forwarded += std::string(forwarded.empty() ? "" : ";") + "proto=http";
  if (!request.host.empty() && ValidHeaderValue(request.host)) {
    headers.emplace_back("X-Forwarded-Host", request.host);
    forwarded += ";host=" + ForwardedValue(request.host);
  }
  if (request.port != 0) headers.emplace_back("X-Forwarded-Port", std::to_string(request.port));
  headers.emplace_back("Forwarded", std::move(forwarded));
  return headers;
}

std::vector<std::pair<std::string, std::string>> EndToEndHeaders(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> hop_named = ConnectionTokens(headers);
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& [name, value] : headers) {
    bool named =
        std::any_of(hop_named.begin(), hop_named.end(),
                    [&name = name](const std::string& t) { return EqualFoldAscii(t, name); });
    if (!named && !IsHopHeader(name)) kept.emplace_back(name, value);
  }
  return kept;
}

namespace {

// Everything of the message but its body, as the canonical writer puts it.
std::string RelayRequestRest(std::string_view id, const RelayRequest& request) {
  Object headers;
  for (auto& [name, value] : ForwardHeaders(request)) headers.emplace(name, Value(value));
  return output::WriteCompact(Value(Object{
      {"id", Value(id)},
      {"method", Value(request.method)},
      {"path", Value(request.path)},
      {"query", Value(request.query)},
      {"headers", Value(std::move(headers))},
  }));
}

constexpr std::string_view kBodyKey = "{\"body\":\"";

}  // namespace

// "body" sorts before every other key, so the message is its Base64 text
// followed by the rest; the whole is sized once and the body encoded into
// it, with no other copy of the body on the way.
std::string EncodeRelayRequest(std::string_view id, const RelayRequest& request) {
  std::string rest = RelayRequestRest(id, request);
  std::string out;
  out.reserve(kBodyKey.size() + Base64Size(request.body.size()) + 1 + rest.size());
  out += kBodyKey;
  Base64Append(out, request.body);
  out += "\",";
  out.append(rest, 1);  // without its '{'
  return out;
}

std::optional<std::pair<std::string, Reply>> DecodeRelayAnswer(std::string_view message,
                                                               uint64_t answer_limit) {
  // A plain string body (no escapes: Base64 needs none) is decoded where
  // it lies, and the rest of the message, small, is parsed with a null in
  // its place: a large answer is never held as text a second time.
  std::string_view body_text;
  std::string rest;
  if (auto span = output::FindMember(message, "body", output::KeyCase::kExact)) {
    std::string_view text = message.substr(span->first, span->second - span->first);
    if (text.size() >= 2 && text.front() == '"' && text.find('\\') == std::string_view::npos) {
      body_text = text.substr(1, text.size() - 2);
      rest.reserve(message.size() - text.size() + 4);
      rest.append(message.substr(0, span->first));
      rest += "\"\"";
      rest.append(message.substr(span->second));
      message = rest;
    }
  }
  auto parsed = output::ParseJSON(message);
  if (!parsed || !parsed->is_object() || !(*parsed)["id"].is_string()) return std::nullopt;
  std::string id = (*parsed)["id"].as_string();
  auto unreadable = [&](std::string_view why) {
    return std::pair{id, Failed(502,
                                "the tunnel's connector sent an answer that cannot be "
                                "passed on: " +
                                    std::string(why))};
  };
  auto status = WholeNumber((*parsed)["status"]);
  if (!status || *status < 200 || *status > 599) return unreadable("bad status");
  Object& root = parsed->as_object();
  const Value& headers = root["headers"];
  Value& body = root["body"];
  if (!headers.is_null() && !headers.is_object()) return unreadable("bad headers");
  if (!body.is_null() && !body.is_string()) return unreadable("bad body");

  Reply reply;
  reply.status = static_cast<int>(*status);
  if (headers.is_object()) {
    size_t total = 0;
    for (const auto& [name, value] : headers.as_object()) {
      if (!value.is_string()) return unreadable("a header value is not text");
      // A name or value that could end a line would let the connector
      // write its own response, or one for the caller's next request.
      if (!IsHeaderToken(name)) return unreadable("a header name is not a token");
      if (!ValidHeaderValue(value.as_string())) {
        return unreadable("header " + name.substr(0, 80) + " has a control character");
      }
      total += name.size() + value.as_string().size() + 4;
      if (total > kMaxAnswerHeaderBytes) return unreadable("headers too large");
      if (IsHopHeader(name)) continue;
      if (EqualFoldAscii(name, "Content-Type")) {
        reply.content_type = value.as_string();
      } else {
        reply.headers.emplace_back(name, value.as_string());
      }
    }
  }
  if (body.is_string()) {
    if (body_text.data() == nullptr) body_text = body.as_string();
    if (body_text.size() > Base64Size(answer_limit)) return unreadable("body too large");
    auto decoded = Base64Decode(body_text, Base64Reading::kTolerant);
    if (!decoded) return unreadable("body is not Base64");
    if (decoded->size() > answer_limit) return unreadable("body too large");
    // These statuses have no body, whatever the local service sent.
    if (reply.status != 204 && reply.status != 304) reply.body = std::move(*decoded);
  }
  return std::pair{std::move(id), std::move(reply)};
}

std::optional<TunnelKey> RouteTunnelHost(std::string_view host) {
  // Without the port: "[v6]:p" never names a tunnel, so the last colon is
  // the port's.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  constexpr std::string_view kSuffix = ".localhost";
  if (host.size() <= kSuffix.size() ||
      !EqualFoldAscii(host.substr(host.size() - kSuffix.size()), kSuffix)) {
    return std::nullopt;
  }
  host.remove_suffix(kSuffix.size());
  if (host.ends_with('.')) return std::nullopt;
  // Project ids hold no "--"; tunnel names may.
  size_t split = host.rfind("--");
  if (split == std::string_view::npos || split == 0 || split + 2 == host.size()) {
    return std::nullopt;
  }
  TunnelKey key{std::string(host.substr(split + 2)), std::string(host.substr(0, split))};
  auto plain = [](std::string_view s) {
    return s.find_first_not_of(
               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
               "0123456789_-") == std::string_view::npos;
  };
  if (!plain(key.project_id) || !plain(key.name)) return std::nullopt;
  return key;
}

std::string TunnelHostName(const TunnelKey& key) {
  return key.name + "--" + key.project_id + ".localhost";
}

uint64_t TunnelHub::message_limit() const {
  return Base64Size(answer_limit_) + kMaxAnswerHeaderBytes * 2 + 4096;
}

bool TunnelHub::Attach(const TunnelKey& key, std::shared_ptr<TunnelLink> link,
                       std::string client_ip, std::string user_id, bool take_over) {
  std::vector<std::shared_ptr<TunnelLink>> replaced;
  for (const Attached& a : links_) {
    if (a.key == key && a.status.user_id != user_id) replaced.push_back(a.link);
  }
  if (!replaced.empty() && !take_over) return false;
  links_.push_back(Attached{
      key, std::move(link),
      LinkStatus{Platform::TimeText(clock_->Now()), std::move(client_ip), std::move(user_id)}});
  constexpr std::string_view kWhy = "the tunnel was taken over by another user's connector";
  for (auto& old : replaced) {
    Detach(old.get(), kWhy);
    old->Close(kWhy);
  }
  return true;
}

void TunnelHub::Detach(const TunnelLink* link, std::string_view why) {
  std::erase_if(links_, [&](const Attached& a) { return a.link.get() == link; });
  // Answer the requests that were waiting on it; `done` may call back in.
  std::vector<Done> orphans;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.link == link) {
      Finish(it->second, 502);
      orphans.push_back(std::move(it->second.done));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  std::string message = "the tunnel's connector went away before answering";
  if (!why.empty()) message += ": " + std::string(why);
  for (Done& done : orphans) done(Failed(502, message));
}

void TunnelHub::Received(const TunnelLink* link, std::string_view message) {
  auto answer = DecodeRelayAnswer(message, answer_limit_);
  if (!answer) return;
  auto it = pending_.find(answer->first);
  // Only the link that was asked may answer.
  if (it == pending_.end() || it->second.link != link) return;
  Finish(it->second, answer->second.status);
  Done done = std::move(it->second.done);
  pending_.erase(it);
  done(std::move(answer->second));
}

Result<std::string> TunnelHub::Relay(const TunnelKey& key, const RelayRequest& request, Done done) {
  RelayRecord record{request.method, request.path.substr(0, kMaxRecordedPath), 0,
                     Platform::TimeText(clock_->Now()), 0};
  auto newest =
      std::find_if(links_.rbegin(), links_.rend(), [&](const Attached& a) { return a.key == key; });
  if (newest == links_.rend()) {
    record.status = 502;
    Remember(key, std::move(record));
    return Refuse(502, "tunnel " + key.name +
                           " has no connector; start one with: zori tunnel "
                           "connect --tunnel " +
                           key.name);
  }
  // Ids only need to be unique among the requests in flight (an answer is
  // taken only from the link that was asked): a counter, from a random
  // start so that ids of two runs differ, costs no system call.
  if (next_id_ == 0) {
    std::string first = Platform::NewId("req");
    next_id_ = std::stoull(first.substr(4), nullptr, 16) | 1;
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(next_id_++));
  std::string id = std::string("req_") + digits;
  pending_.emplace(id, Pending{newest->link.get(), std::move(done), key, std::move(record),
                               std::chrono::steady_clock::now()});
  // Sending may fail at once and detach the link, which answers `done`.
  std::shared_ptr<TunnelLink> link = newest->link;
  link->Send(EncodeRelayRequest(id, request));
  return id;
}

void TunnelHub::Cancel(const std::string& id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Finish(it->second, 504);
  pending_.erase(it);
}

void TunnelHub::Finish(Pending& pending, int status) {
  pending.record.status = status;
  pending.record.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - pending.started)
                                   .count();
  Remember(pending.key, std::move(pending.record));
}

void TunnelHub::Remember(const TunnelKey& key, RelayRecord record) {
  auto& list = recent_[RecentKey{key.project_id, key.name}];
  list.push_front(std::move(record));
  if (list.size() > kRecentRelays) list.pop_back();
}

std::vector<RelayRecord> TunnelHub::Recent(const TunnelKey& key) const {
  auto it = recent_.find(RecentKey{key.project_id, key.name});
  if (it == recent_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

bool TunnelHub::RunOnNetwork(std::function<void()> task) {
  std::lock_guard lock(network_mutex_);
  if (!post_) return false;
  post_(std::move(task));
  return true;
}

void TunnelHub::SetNetwork(std::function<void(std::function<void()>)> post) {
  std::lock_guard lock(network_mutex_);
  post_ = std::move(post);
}

std::optional<TunnelHub::LinkStatus> TunnelHub::Status(const TunnelKey& key) const {
  auto newest =
      std::find_if(links_.rbegin(), links_.rend(), [&](const Attached& a) { return a.key == key; });
  if (newest == links_.rend()) return std::nullopt;
  return newest->status;
}

bool TunnelHub::Serves(const TunnelKey& key) const {
  return std::any_of(links_.begin(), links_.end(), [&](const Attached& a) { return a.key == key; });
}

void TunnelHub::CloseWhere(const std::function<bool(const TunnelKey&)>& gone,
                           std::string_view why) {
  std::vector<std::shared_ptr<TunnelLink>> closing;
  for (const Attached& a : links_) {
    if (gone(a.key)) closing.push_back(a.link);
  }
  for (auto& link : closing) {
    Detach(link.get(), why);
    link->Close(why);
  }
}

void TunnelHub::Close(const TunnelKey& key) {
  recent_.erase(RecentKey{key.project_id, key.name});
  CloseWhere([&](const TunnelKey& k) { return k == key; }, "the tunnel was deleted");
}

void TunnelHub::CloseProject(const std::string& project_id) {
  std::erase_if(recent_, [&](const auto& entry) { return entry.first.first == project_id; });
  CloseWhere([&](const TunnelKey& k) { return k.project_id == project_id; },
             "the project was deleted");
}

}  // namespace zori::local
