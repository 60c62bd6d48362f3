/*
 * Turns a raw request into a handler's answer. ParseTarget fills a call's decoded path and query
 * pairs, and Find then tries the routes in the order they were added against that path. Inspect
 * and CheckHeaders use the same table and the header check to judge a request before its body is
 * there, while Dispatch looks the route up again, authenticates signed calls and runs the handler.
 * Lookups change nothing in the router, so the routes and both checks have to be set up before
 * calls arrive. Body owns either heap bytes or a file mapping.
 */
#include "local/router.h"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>

#include "base/percent.h"
#include "base/strings.h"

namespace zori::local {
namespace {

// The shortest match is six characters, such as {p...}, so the name between the brace and the dots
// is never empty.
bool IsRest(const std::string& segment) {
  return segment.size() > 5 && segment.front() == '{' && segment.ends_with("...}");
}

// This also accepts {p...}, which is why Match asks IsRest first.
bool IsParam(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

// The source gives up its mapping here; otherwise both destructors would unmap the same pages.
Body::Body(Body&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mapped_size_(std::exchange(other.mapped_size_, 0)) {}

Body& Body::operator=(Body&& other) noexcept {
  if (this != &other) {
    // The old mapping must go before its pointer is overwritten, or it would leak. The
    // self-assignment test above keeps a body from unmapping its own bytes.
    Unmap();
    bytes_ = std::move(other.bytes_);
    mapped_ = std::exchange(other.mapped_, nullptr);
    mapped_size_ = std::exchange(other.mapped_size_, 0);
  }
  return *this;
}

Body::~Body() { Unmap(); }

void Body::Unmap() {
  if (mapped_) ::munmap(mapped_, mapped_size_);
  mapped_ = nullptr;
  mapped_size_ = 0;
}

// The earlier content is dropped first, so a failed call leaves the body empty. The mapping
// outlives the descriptor, which the caller may close afterwards.
bool Body::MapFile(int fd, size_t size) {
  Unmap();
  bytes_.clear();
  // mmap rejects a zero length, so an empty file is simply an empty body.
  if (size == 0) return true;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return false;
  mapped_ = p;
  mapped_size_ = size;
  return true;
}

Reply Reply::Json(int status, const output::Value& value) {
  return Reply{status, output::WriteCompact(value), "application/json", {}, {}, {}, {}, {}};
}

Reply Reply::Error(int status, std::string_view message) {
  return Json(status, output::Value(output::Object{{"error", output::Value(message)}}));
}

std::string Call::Query(std::string_view name) const {
  std::string value;
  for (const auto& [k, v] : query_pairs) {
    if (k == name) value = v;
  }
  return value;
}

bool Call::HasQuery(std::string_view name) const {
  return std::any_of(query_pairs.begin(), query_pairs.end(),
                     [&](const auto& pair) { return pair.first == name; });
}

std::string Call::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

const std::string& Call::Param(std::string_view name) const {
  // The result is a reference, so a missing name needs an empty string that outlives the call.
  static const std::string kEmpty;
  auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
}

Result<output::Value> Call::JsonObject() const {
  // A request without a body counts as {}, so a handler sees absent fields rather than a 400.
  if (body.empty()) return output::Value(output::Object{});
  auto parsed = output::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return Refuse(400, "request body must be a JSON object");
  return std::move(*parsed);
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segments;
  // A path without a leading slash has no segments, whereas "/" has one empty segment and "/a/"
  // gives a and "". A trailing slash therefore makes a different path to Match.
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Pairs are appended to query_pairs without clearing it, so parse a call once. After a false
// return the call may be partly filled.
bool ParseTarget(Call& call) {
  std::string_view target = call.target;
  size_t q = target.find('?');
  call.raw_path = std::string(target.substr(0, q));
  call.raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  if (call.raw_path.empty() || call.raw_path.front() != '/') return false;
  // A plus sign stays a plus in the path, but means a blank in the query below.
  auto path = PercentDecode(call.raw_path, PlusSign::kLiteral);
  if (!path) return false;
  call.path = std::move(*path);
  std::string_view rest = call.raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Stray separators are skipped: "a=1&&b" gives a with 1 and b with an empty value.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), PlusSign::kBlank);
    auto value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), PlusSign::kBlank);
    if (!key || !value) return false;
    call.query_pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return true;
}

std::optional<int64_t> WholeNumber(const output::Value& value) {
  if (!value.is_number()) return std::nullopt;
  if (value.kind() == output::Value::Kind::kInt) return value.as_int();
  double d = value.as_number();
  // 3.0 passes as 3 and 3.5 does not. NaN fails the first comparison, and the bounds lie just
  // inside the int64 range (about 9.22e18), so the cast below is always defined.
  if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(d);
}

void Router::Add(std::string_view method, std::string_view pattern, Handler handler,
                 Admission admission, RunsOn runs_on) {
  routes_.push_back(
      Route{std::string(method), SplitPath(pattern), std::move(handler), admission, runs_on});
}

bool Router::Match(const Route& route, const std::vector<std::string>& segments,
                   std::map<std::string, std::string, std::less<>>* params) {
  // A failed attempt on an earlier route may have left captures behind.
  params->clear();
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (IsRest(want)) {
      // The rest needs at least one segment: /files/{p...} takes /files/a/b with p = "a/b" and
      // /files/ with p empty, but not /files.
      if (i >= segments.size()) return false;
      std::string rest = segments[i];
      for (size_t j = i + 1; j < segments.size(); ++j) rest += "/" + segments[j];
      (*params)[want.substr(1, want.size() - 5)] = std::move(rest);
      return true;
    }
    if (i >= segments.size()) return false;
    if (IsParam(want)) {
      (*params)[want.substr(1, want.size() - 2)] = segments[i];
    } else if (want != segments[i]) {
      return false;
    }
  }
  // Without a rest segment, a longer path is no match even though its beginning fits.
  return segments.size() == route.segments.size();
}

const Router::Route* Router::Find(const Call& call, std::vector<std::string>* allowed,
                                  std::map<std::string, std::string, std::less<>>* params) const {
  std::vector<std::string> segments = SplitPath(call.path);
  for (const Route& route : routes_) {
    if (!Match(route, segments, params)) continue;
    if (route.method != "*" && route.method != call.method) {
      // The path fits but the method does not. The search goes on, as a later route may take the
      // method; the names collected matter only when none does.
      allowed->push_back(route.method);
      continue;
    }
    return &route;
  }
  return nullptr;
}

bool Router::LimitBody(std::string_view method, std::string_view pattern, uint64_t bytes) {
  std::vector<std::string> segments = SplitPath(pattern);
  bool found = false;
  for (Route& route : routes_) {
    // Parameter names count too: {id} and {name} are different patterns here, though they match
    // the same paths. A limit of 0 leaves the route uncapped.
    if (route.method == method && route.segments == segments) {
      found = true;
      route.body_limit = bytes;
    }
  }
  return found;
}

RouteInfo Router::Inspect(const Call& call) const {
  std::vector<std::string> allowed;
  std::map<std::string, std::string, std::less<>> params;
  const Route* route = Find(call, &allowed, &params);
  // A known path with the wrong method also ends here, as Find returns no route for it.
  if (!route) return RouteInfo{};
  return RouteInfo{true, route->admission, route->runs_on == RunsOn::kWorkers, route->body_limit};
}

Result<User> Router::CheckHeaders(const Call& call) const {
  // With no check installed, signed routes are refused rather than let through.
  if (!header_check_) return Refuse(401, "authentication is not configured");
  return header_check_(call);
}

Reply Router::Dispatch(Call& call) const {
  std::vector<std::string> allowed;
  std::map<std::string, std::string, std::less<>> params;
  const Route* route = Find(call, &allowed, &params);
  if (route) {
    call.params = std::move(params);
    // The user is set before the handler runs, since Me() dereferences it unchecked.
    if (route->admission == Admission::kSigned) {
      Result<User> user =
          authenticator_ ? authenticator_(call) : Refuse(401, "authentication is not configured");
      if (!user) return Reply::Error(user.error().status, user.error().message);
      call.user = std::move(*user);
    }
    try {
      Result<Reply> reply = route->handler(call);
      if (!reply) return Reply::Error(reply.error().status, reply.error().message);
      return std::move(*reply);
    } catch (const std::exception& e) {
      // Nothing is meant to throw; if something does, the caller still
      // gets an answer and the server goes on.
      return Reply::Error(500, std::string("internal error: ") + e.what());
    }
  }
  if (!allowed.empty()) {
    Reply reply = Reply::Error(405, "method " + call.method + " not allowed on " + call.path);
    std::string allow;
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    reply.headers.emplace_back("Allow", allow);
    return reply;
  }
  return Reply::Error(404, "not found: " + call.method + " " + call.path);
}

std::string PortOf(const Call& call) {
  std::string host = call.Header("Host");
  size_t colon = host.rfind(':');
  // "example.com:8080" gives ":8080" and "[::1]:80" gives ":80". In a bare "[::1]" the last colon
  // belongs to the address, which the closing bracket reveals. An empty host has no colon, so
  // back() is not reached.
  if (colon == std::string::npos || host.back() == ']' ||
      host.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
    return "";
  }
  return host.substr(colon);
}

}  // namespace zori::local
