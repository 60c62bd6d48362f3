// What zori-local makes of a request before any signature is checked: the
// target's path and query, the route it reaches in the real route table
// (every group and the dashboard), the Host header's port, subdomain and
// tunnel origin, and the dashboard's gate.
//
// Input: a method, a target, up to eight headers and a body, each taken by
// FuzzedDataProvider. "@TOKEN@" anywhere stands for the dashboard's token,
// so the gate's ways in are reached too.
//
// Checked: the target splits back into what it was; a route that needs a
// signature is refused with the authenticator's answer and never runs;
// unknown routes answer 404 or 405 (with Allow), as Inspect foretold; a
// port is digits after a colon; a subdomain or a tunnel origin found in a
// Host is well formed and found again in the host name built from it; the
// dashboard lets nobody in without the token, and its redirect stays on
// this origin.

#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "local/api/groups.h"
#include "local/dashboard/dashboard.h"
#include "local/domain_host.h"
#include "local/platform.h"
#include "local/router.h"
#include "local/tunnel_hub.h"

namespace {

using namespace zori::local;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(std::min<size_t>(detail.size(), 4000)),
               detail.data());
  std::abort();
}

constexpr std::string_view kRefusal = "the fuzzer signs nothing";

struct Server {
  std::string data_dir;
  std::unique_ptr<Platform> platform;
  Router router;
  dashboard::Dashboard dash;
  int authenticated = 0;  // calls to the authenticator in this input
};

// Removes the data directory when the fuzzer exits.
std::string* g_data_dir = nullptr;
void RemoveDataDir() {
  if (g_data_dir) {
    std::error_code ignored;
    std::filesystem::remove_all(*g_data_dir, ignored);
  }
}

Server& TheServer() {
  static Server* server = [] {
    auto* s = new Server;
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/zori-request-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) Fail("mkdtemp");
    s->data_dir = pattern;
    g_data_dir = &s->data_dir;
    std::atexit(RemoveDataDir);
    auto platform = Platform::Open(s->data_dir);
    if (!platform) Fail("cannot open the platform", platform.error().message);
    s->platform = std::move(*platform);
    RegisterAll(s->router, *s->platform);
    dashboard::RegisterDashboard(s->router, *s->platform, s->dash);
    if (auto migrated = s->platform->Migrate(); !migrated) {
      Fail("cannot migrate", migrated.error().message);
    }
    s->router.SetAuthenticator([s](const Call&) -> Result<User> {
      ++s->authenticated;
      return Refuse(401, std::string(kRefusal));
    });
    s->router.SetHeaderCheck(
        [](const Call&) -> Result<User> { return Refuse(401, std::string(kRefusal)); });
    return s;
  }();
  return *server;
}

std::string WithToken(std::string text, const std::string& token) {
  for (size_t at; (at = text.find("@TOKEN@")) != std::string::npos;) {
    text.replace(at, 7, token);
  }
  return text;
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

void CheckTarget(const Call& call) {
  std::string joined = call.raw_path;
  if (call.target.find('?') != std::string::npos) joined += "?" + call.raw_query;
  if (joined != call.target) Fail("path and query do not make the target", call.target);
  if (call.path.size() > call.raw_path.size()) Fail("decoding grew the path", call.target);
  if (call.raw_path.find('%') == std::string::npos && call.path != call.raw_path) {
    Fail("a path without escapes changed", call.target);
  }
}

void CheckHosts(const Call& call) {
  std::string port = PortOf(call);
  if (!port.empty() &&
      (port[0] != ':' || port.find_first_not_of("0123456789", 1) != std::string::npos)) {
    Fail("port is not digits after a colon", port);
  }
  std::string host = call.Header("Host");
  if (auto sub = RouteDomainHost(host)) {
    if (sub->empty() || sub->size() > 63 || sub->front() == '-' || sub->back() == '-' ||
        sub->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) {
      Fail("bad subdomain", *sub);
    }
    if (RouteDomainHost(DomainHostName(*sub)) != sub) Fail("subdomain does not round-trip", *sub);
  }
  if (auto key = RouteTunnelHost(host)) {
    if (key->project_id.empty() || key->name.empty() ||
        key->project_id.find("--") != std::string::npos) {
      Fail("bad tunnel origin", host);
    }
    if (RouteTunnelHost(TunnelHostName(*key)) != key) {
      Fail("tunnel origin does not round-trip", host);
    }
  }
}

void CheckRoute(Server& server, Call& call) {
  RouteInfo info = server.router.Inspect(call);
  bool signed_route = info.found && info.admission == Admission::kSigned;
  if (signed_route && server.router.CheckHeaders(call)) Fail("header check let a call through");
  server.authenticated = 0;
  Reply reply = server.router.Dispatch(call);
  if (reply.status < 100 || reply.status > 599) Fail("status out of range", call.target);
  if (signed_route) {
    if (server.authenticated != 1) Fail("a signed route was not authenticated once", call.target);
    if (reply.status != 401 || reply.body.find(kRefusal) == std::string::npos || call.user) {
      Fail("a signed route ran without a signature", call.target);
    }
    return;
  }
  if (server.authenticated != 0) Fail("an unsigned route asked for a signature", call.target);
  if (info.found) return;  // a public handler's answer is its own
  if (reply.status == 405) {
    bool allow = std::any_of(reply.headers.begin(), reply.headers.end(),
                             [](const auto& h) { return h.first == "Allow" && !h.second.empty(); });
    if (!allow) Fail("405 without Allow", call.target);
  } else if (reply.status != 404) {
    Fail("an unknown route did not answer 404", call.target);
  }
}

void CheckGate(const Server& server, const Call& call) {
  auto refused = server.dash.Gate(call);
  std::string token = server.dash.token();
  bool has_token =
      std::any_of(call.headers.begin(), call.headers.end(),
                  [&](const auto& h) { return h.second.find(token) != std::string::npos; }) ||
      call.target.find(token) != std::string::npos;
  if (!refused) {
    if (!has_token) Fail("the dashboard let a caller in without the token", call.target);
    return;
  }
  for (const auto& [name, value] : refused->headers) {
    if (HasControl(value)) Fail("a dashboard header holds a control character", value);
    if (name == "Location" &&
        (!value.starts_with('/') || value.starts_with("//") || value.starts_with("/\\"))) {
      Fail("the dashboard redirects off its origin", value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& server = TheServer();
  FuzzedDataProvider input(data, size);
  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"};
  Call call;
  call.method = input.ConsumeBool() ? kMethods[input.ConsumeIntegralInRange<size_t>(0, 5)]
                                    : input.ConsumeRandomLengthString(16);
  call.target = WithToken(input.ConsumeRandomLengthString(512), server.dash.token());
  size_t headers = input.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < headers; ++i) {
    std::string name = input.ConsumeRandomLengthString(32);
    std::string value = WithToken(input.ConsumeRandomLengthString(256), server.dash.token());
    call.headers.emplace_back(std::move(name), std::move(value));
  }
  call.body = input.ConsumeRemainingBytesAsString();

  CheckHosts(call);
  if (!ParseTarget(call)) return 0;  // the server answers 400
  CheckTarget(call);
  CheckGate(server, call);
  CheckRoute(server, call);
  return 0;
}
