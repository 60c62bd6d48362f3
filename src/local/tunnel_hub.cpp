#include "local/tunnel_hub.h"

#include <algorithm>
#include <ctime>

#include "base/strings.h"
#include "client/http_internal.h"
#include "client/keys.h"
#include "local/platform.h"
#include "output/json.h"
#include "tunnel/messages.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

// Headers that belong to one hop: neither the inbound request's nor the
// local answer's are passed on. The lengths are those of the bodies sent.
constexpr std::string_view kHopHeaders[] = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
    "TE",         "Trailer",    "Transfer-Encoding", "Upgrade",           "Content-Length"};

bool IsHopHeader(std::string_view name) {
  return std::any_of(std::begin(kHopHeaders), std::end(kHopHeaders),
                     [&](std::string_view hop) { return EqualFoldAscii(hop, name); });
}

Reply Failed(int status, std::string_view message) { return Reply::Error(status, message); }

}  // namespace

std::string EncodeRelayRequest(std::string_view id, const RelayRequest& request) {
  // One value per name: repeated headers are joined as HTTP allows.
  Object headers;
  for (const auto& [name, value] : request.headers) {
    if (IsHopHeader(name) || EqualFoldAscii(name, "Host")) continue;
    auto [it, fresh] = headers.try_emplace(name, Value(value));
    if (!fresh) it->second = Value(it->second.as_string() + ", " + value);
  }
  if (!request.client_ip.empty()) headers["X-Forwarded-For"] = Value(request.client_ip);
  headers["X-Forwarded-Proto"] = Value("http");
  return output::WriteCompact(Value(Object{
      {"id", Value(id)},
      {"method", Value(request.method)},
      {"path", Value(request.path)},
      {"query", Value(request.query)},
      {"headers", Value(std::move(headers))},
      {"body", Value(client::Base64Encode(request.body))},
  }));
}

std::optional<std::pair<std::string, Reply>> DecodeRelayAnswer(std::string_view message) {
  auto parsed = output::ParseJSON(message);
  if (!parsed || !parsed->is_object() || !(*parsed)["id"].is_string()) return std::nullopt;
  std::string id = (*parsed)["id"].as_string();
  auto status = WholeNumber((*parsed)["status"]);
  const Value& headers = (*parsed)["headers"];
  const Value& body = (*parsed)["body"];
  bool headers_ok = headers.is_null() || headers.is_object();
  if (headers_ok && headers.is_object()) {
    for (const auto& [name, value] : headers.as_object()) {
      if (!value.is_string()) headers_ok = false;
    }
  }
  std::optional<std::string> decoded;
  if (body.is_null()) {
    decoded = "";
  } else if (body.is_string()) {
    if (auto bytes = tunnel::DecodeStdBase64(body.as_string())) decoded = std::move(*bytes);
  }
  if (!status || *status < 200 || *status > 599 || !headers_ok || !decoded) {
    return std::pair{id, Failed(502, "the tunnel's connector sent an answer that cannot be read")};
  }
  Reply reply;
  reply.status = static_cast<int>(*status);
  // These statuses have no body, whatever the local service sent.
  if (reply.status != 204 && reply.status != 304) reply.body = std::move(*decoded);
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.as_object()) {
      if (IsHopHeader(name) || !client::ValidHeaderValue(value.as_string())) continue;
      if (EqualFoldAscii(name, "Content-Type")) {
        reply.content_type = value.as_string();
      } else {
        reply.headers.emplace_back(name, value.as_string());
      }
    }
  }
  return std::pair{std::move(id), std::move(reply)};
}

void TunnelHub::Attach(const TunnelKey& key, std::shared_ptr<TunnelLink> link,
                       std::string client_ip) {
  links_.push_back(Attached{key, std::move(link),
                            LinkStatus{Platform::TimeText(std::time(nullptr)), std::move(client_ip)}});
}

void TunnelHub::Detach(const TunnelLink* link) {
  std::erase_if(links_, [&](const Attached& a) { return a.link.get() == link; });
  // Answer the requests that were waiting on it; `done` may call back in.
  std::vector<Done> orphans;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.link == link) {
      orphans.push_back(std::move(it->second.done));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (Done& done : orphans) {
    done(Failed(502, "the tunnel's connector went away before answering"));
  }
}

void TunnelHub::Received(const TunnelLink* link, std::string_view message) {
  auto answer = DecodeRelayAnswer(message);
  if (!answer) return;
  auto it = pending_.find(answer->first);
  // Only the link that was asked may answer.
  if (it == pending_.end() || it->second.link != link) return;
  Done done = std::move(it->second.done);
  pending_.erase(it);
  done(std::move(answer->second));
}

Result<std::string> TunnelHub::Relay(const TunnelKey& key, const RelayRequest& request,
                                     Done done) {
  auto newest = std::find_if(links_.rbegin(), links_.rend(),
                             [&](const Attached& a) { return a.key == key; });
  if (newest == links_.rend()) {
    return Refuse(502, "tunnel " + key.name + " has no connector; start one with: zori tunnel "
                                              "connect --tunnel " + key.name);
  }
  std::string id = Platform::NewId("req");
  pending_.emplace(id, Pending{newest->link.get(), std::move(done)});
  // Sending may fail at once and detach the link, which answers `done`.
  std::shared_ptr<TunnelLink> link = newest->link;
  link->Send(EncodeRelayRequest(id, request));
  return id;
}

void TunnelHub::Cancel(const std::string& id) { pending_.erase(id); }

std::optional<TunnelHub::LinkStatus> TunnelHub::Status(const TunnelKey& key) const {
  auto newest = std::find_if(links_.rbegin(), links_.rend(),
                             [&](const Attached& a) { return a.key == key; });
  if (newest == links_.rend()) return std::nullopt;
  return newest->status;
}

void TunnelHub::CloseWhere(const std::function<bool(const TunnelKey&)>& gone) {
  std::vector<std::shared_ptr<TunnelLink>> closing;
  for (const Attached& a : links_) {
    if (gone(a.key)) closing.push_back(a.link);
  }
  for (auto& link : closing) {
    Detach(link.get());
    link->Close();
  }
}

void TunnelHub::Close(const TunnelKey& key) {
  CloseWhere([&](const TunnelKey& k) { return k == key; });
}

void TunnelHub::CloseProject(const std::string& project_id) {
  CloseWhere([&](const TunnelKey& k) { return k.project_id == project_id; });
}

}  // namespace zori::local
