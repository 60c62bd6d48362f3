#include "local/dashboard/dashboard.h"

#include <sodium.h>

#include <cctype>

#include "base/cookie.h"
#include "base/crypto_init.h"
#include "base/hex.h"
#include "base/strings.h"
#include "local/dashboard/html.h"
#include "local/dashboard/pages.h"
#include "local/origins.h"
#include "local/tunnel_hub.h"

namespace zori::local::dashboard {
namespace {

// Scripts are not needed and not allowed; styles and images come from the
// dashboard itself; nothing may frame it.
constexpr const char* kPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

// The path as a link, each segment encoded again.
std::string EncodedPath(std::string_view path) {
  std::string out;
  for (const std::string& segment : SplitPath(path)) out += "/" + UrlEncode(segment);
  if (out.empty() || out.starts_with("//")) return "/";
  return out;
}

Reply Unauthorized() {
  return ErrorPage(401,
                   "This dashboard needs its key. Open it with the address zori-local printed "
                   "when it started, on the line that begins with \"Dashboard: \".");
}

}  // namespace

Dashboard::Dashboard() {
  InitCrypto();
  randombytes_buf(key_.data(), key_.size());
  token_ = HexLower(std::string_view(reinterpret_cast<const char*>(key_.data()), key_.size()));
}

void Dashboard::SetListenUrl(const std::string& url) {
  size_t colon = url.rfind(':');
  port_ = colon == std::string::npos ||
                  url.find_first_not_of("0123456789", colon + 1) != std::string::npos
              ? ""
              : url.substr(colon);
}

std::string Dashboard::Address() const {
  return "http://" + std::string(kDashboardHost) + port_ + "/?token=" + token_;
}

bool Dashboard::ServesHost(std::string_view host_header) const {
  return HostName(host_header) == kDashboardHost;
}

bool Dashboard::TokenMatches(std::string_view candidate) const {
  return candidate.size() == token_.size() &&
         sodium_memcmp(candidate.data(), token_.data(), token_.size()) == 0;
}

bool Dashboard::CookieMatches(const Call& call) const {
  for (const auto& [name, value] : call.headers) {
    if (!EqualFoldAscii(name, "Cookie")) continue;
    if (AnyCookie(value, kDashboardCookie,
                  [this](std::string_view token) { return TokenMatches(token); })) {
      return true;
    }
  }
  return false;
}

std::optional<Reply> Dashboard::Gate(const Call& call) const {
  if (call.method != "GET" && call.method != "HEAD") {
    Reply reply = ErrorPage(405, "The dashboard only shows; it takes GET and HEAD requests.");
    reply.headers.emplace_back("Allow", "GET, HEAD");
    return reply;
  }
  // Nothing else is served on this origin; still, should a page ever run
  // here, it could read the dashboard with fetch() and the browser's
  // cookie. Browsers say what a request is for: pages are opened by
  // navigating, and only images and the stylesheet are loaded by a page.
  std::string mode = call.Header("Sec-Fetch-Mode");
  std::string dest = call.Header("Sec-Fetch-Dest");
  if (!mode.empty() && mode != "navigate" &&
      !(mode == "no-cors" && (dest == "image" || dest == "style"))) {
    return ErrorPage(403, "The dashboard is opened in the browser; scripts may not read it.");
  }
  if (call.HasQuery("token")) {
    if (!TokenMatches(call.Query("token"))) return Unauthorized();
    // The token leaves the address bar at once: the cookie carries it from
    // here on, out of reach of scripts and of other sites' requests.
    std::vector<std::pair<std::string, std::string>> query;
    for (const auto& pair : call.query_pairs) {
      if (pair.first != "token") query.push_back(pair);
    }
    Reply reply = HtmlReply(303, "");
    reply.headers.emplace_back("Location", Link(EncodedPath(call.path), query));
    reply.headers.emplace_back("Set-Cookie", std::string(kDashboardCookie) + "=" + token_ +
                                                 "; HttpOnly; SameSite=Strict; Path=/");
    return reply;
  }
  if (!CookieMatches(call)) return Unauthorized();
  return std::nullopt;
}

std::string Dashboard::ImageMac(std::string_view project_id, std::string_view path) const {
  std::string message = std::string(project_id) + '\0' + std::string(path);
  unsigned char mac[crypto_auth_BYTES];
  crypto_auth(mac, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
              key_.data());
  return HexLower(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

bool Dashboard::ImageMacMatches(std::string_view project_id, std::string_view path,
                                std::string_view mac) const {
  std::string want = ImageMac(project_id, path);
  return mac.size() == want.size() && sodium_memcmp(mac.data(), want.data(), want.size()) == 0;
}

void AddSecurityHeaders(Reply& reply) {
  reply.headers.emplace_back("Content-Security-Policy", kPolicy);
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.headers.emplace_back("Referrer-Policy", "no-referrer");
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("X-Frame-Options", "DENY");
  // A window this page is opened in is cut off from the page that opened
  // it, so a page of the same origin cannot read it through window.open.
  reply.headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
  reply.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
}

Reply HtmlReply(int status, std::string html) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(html);
  reply.content_type = "text/html; charset=utf-8";
  return reply;
}

Reply ErrorPage(int status, std::string_view message) {
  std::string title = status == 401   ? "Key needed"
                      : status == 403 ? "Refused"
                      : status == 404 ? "Not found"
                      : status == 405 ? "Method not allowed"
                                      : "Error " + std::to_string(status);
  return HtmlReply(status, RenderPage(title, {}, "<p>" + Html(message) + "</p>\n"));
}

void RegisterDashboard(Router& router, Platform& platform, const Dashboard& dashboard) {
  auto add = [&](std::string_view pattern, Page page, RunsOn runs_on) {
    router.Add(
        "*", pattern,
        [&platform, &dashboard, page](Call& call) -> Result<Reply> {
          // On a tunnel's or a domain's host these paths are theirs, and
          // the API's host serves the API only.
          if (!dashboard.ServesHost(call.Header("Host"))) {
            return Reply::Error(404, "not found: " + call.method + " " + call.path);
          }
          std::optional<Reply> refused = dashboard.Gate(call);
          Reply reply;
          if (refused) {
            reply = std::move(*refused);
          } else {
            Result<Reply> shown = page(platform, dashboard, call);
            reply =
                shown ? std::move(*shown) : ErrorPage(shown.error().status, shown.error().message);
          }
          AddSecurityHeaders(reply);
          return reply;
        },
        Admission::kPublic, runs_on);
  };
  // The stylesheet holds nothing of anyone's, and the 401 page uses it.
  router.Add(
      "*", "/_dashboard/style.css",
      [&dashboard](Call& call) -> Result<Reply> {
        if (!dashboard.ServesHost(call.Header("Host"))) {
          return Reply::Error(404, "not found: " + call.method + " " + call.path);
        }
        Reply reply;
        if (call.method != "GET" && call.method != "HEAD") {
          reply = ErrorPage(405, "The dashboard only shows; it takes GET and HEAD requests.");
          reply.headers.emplace_back("Allow", "GET, HEAD");
        } else {
          reply.body = std::string(StyleSheet());
          reply.content_type = "text/css; charset=utf-8";
        }
        AddSecurityHeaders(reply);
        return reply;
      },
      Admission::kPublic);

  // Pages read databases or files: off the network thread, so that a large
  // table or file does not hold up the API. The tunnels page reads the
  // tunnel hub, a thing of the network thread.
  add("/", HomePage, RunsOn::kWorkers);
  add("/_dashboard/mail", MailPage, RunsOn::kWorkers);
  add("/_dashboard/mail/message", MailMessagePage, RunsOn::kWorkers);
  add("/_dashboard/audit", AuditPage, RunsOn::kWorkers);
  add("/_dashboard/projects/{project}", ProjectPage, RunsOn::kWorkers);
  add("/_dashboard/projects/{project}/kv", KvPage, RunsOn::kWorkers);
  add("/_dashboard/projects/{project}/sql", SqlPage, RunsOn::kWorkers);
  add("/_dashboard/projects/{project}/sql/table", SqlTablePage, RunsOn::kWorkers);
  add("/_dashboard/projects/{project}/files", FilesPage, RunsOn::kWorkers);
  add("/_dashboard/projects/{project}/file", FilePage, RunsOn::kWorkers);
  add("/_dashboard/projects/{project}/image", FileImage, RunsOn::kWorkers);
  add("/_dashboard/projects/{project}/queues", QueuesPage, RunsOn::kWorkers);
  add("/_dashboard/projects/{project}/queue", QueuePage, RunsOn::kWorkers);
  add("/_dashboard/projects/{project}/tunnels", TunnelsPage, RunsOn::kNetworkThread);
  add("/_dashboard/projects/{project}/cron", CronPage, RunsOn::kWorkers);
  add("/_dashboard/projects/{project}/cron/job", CronJobPage, RunsOn::kWorkers);
  add(
      "/_dashboard/{rest...}",
      [](Platform&, const Dashboard&, const Call&) -> Result<Reply> {
        return Refuse(404, "There is no such page in the dashboard.");
      },
      RunsOn::kNetworkThread);
}

}  // namespace zori::local::dashboard
