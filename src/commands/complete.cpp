// Values for the shell's TAB: what each flag and argument of the command
// tree can hold, from fixed lists, the profiles on this machine or the
// platform. Completion runs while a user waits at a prompt, so the platform
// gets one short try, a recent answer is reused, and every failure is an
// empty list: nothing may print into the command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/hex.h"
#include "base/os.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "cli/command.h"
#include "client/credentials.h"
#include "client/http.h"
#include "client/keys.h"
#include "client/request.h"
#include "commands/common.h"
#include "commands/register.h"
#include "output/json.h"

namespace zori::commands {
namespace {

using Items = std::vector<std::pair<std::string, std::string>>;
using output::Value;

// The whole time a TAB may spend on the platform.
constexpr std::chrono::milliseconds kFetchBudget{800};
// How long a platform answer is reused.
constexpr time_t kCacheSeconds = 30;
// A cache file bigger than this is not ours to read.
constexpr off_t kMaxCacheBytes = 4 << 20;

// What a list of platform objects offers: the member that is typed and the
// one shown beside it.
struct Listing {
  std::string kind;      // part of the cache key
  std::string path;      // "/projects/{project}/queues"
  std::string array;     // member holding the list; empty when the answer is one
  std::string value;     // "name"
  std::string describe;  // "image"
  bool per_project = true;
  bool by_prefix = false;  // the platform filters by the typed prefix
};

const Listing kProjects{.kind = "projects",
                        .path = "/projects",
                        .value = "id",
                        .describe = "name",
                        .per_project = false};
const Listing kTunnels{"tunnels", "/projects/{project}/tunnels", "", "name", "redirect_address"};
const Listing kQueues{"queues", "/projects/{project}/queues", "", "name", ""};
const Listing kCronJobs{"cron", "/projects/{project}/cron", "", "id", "name"};
const Listing kAgents{"agents", "/projects/{project}/agents", "", "name", "agent_type"};
const Listing kServices{"services", "/projects/{project}/services", "", "name", "image"};
const Listing kDomains{"domains", "/projects/{project}/domains", "", "id", "subdomain"};
const Listing kWebsites{"websites", "/projects/{project}/websites", "", "name", "description"};
const Listing kImages{"images", "/projects/{project}/registry/images", "", "name", ""};
const Listing kEmail{.kind = "email",
                     .path = "/email/accounts",
                     .value = "id",
                     .describe = "address",
                     .per_project = false};
const Listing kKvKeys{.kind = "kv",
                      .path = "/projects/{project}/kv",
                      .array = "entries",
                      .value = "key",
                      .by_prefix = true};
const Listing kFiles{.kind = "files",
                     .path = "/projects/{project}/files",
                     .array = "files",
                     .value = "path",
                     .describe = "content_type",
                     .by_prefix = true};

std::string CacheDir() {
  std::string base = Getenv("XDG_CACHE_HOME");
  // Relative values are to be ignored, as if unset.
  if (base.empty() || base[0] != '/') base = JoinPath(HomeDir(), ".cache");
  return JoinPath(base, "zori");
}

// The cache directory, made 0700 when new; one that is not a directory of
// ours, or that others may read, is not used.
std::optional<std::string> OwnCacheDir() {
  std::string dir = CacheDir();
  if (!MkdirAll(dir, 0700)) return std::nullopt;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return dir;
}

std::optional<Items> DecodeItems(std::string_view text) {
  auto parsed = output::ParseJSON(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  Items items;
  for (const Value& pair : parsed->as_array()) {
    if (!pair.is_array() || pair.as_array().size() != 2) return std::nullopt;
    const Value& v = pair.as_array()[0];
    const Value& d = pair.as_array()[1];
    if (!v.is_string() || !d.is_string()) return std::nullopt;
    items.emplace_back(v.as_string(), d.as_string());
  }
  return items;
}

std::string EncodeItems(const Items& items) {
  output::Array list;
  for (const auto& [v, d] : items) list.emplace_back(output::Array{Value(v), Value(d)});
  return output::WriteCompact(Value(std::move(list)));
}

// A fresh cached answer: a regular 0600 file of ours, younger than the
// cache time.
std::optional<Items> ReadCache(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  bool usable = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                (st.st_mode & 077) == 0 && st.st_size <= kMaxCacheBytes;
  time_t now = std::time(nullptr);
  usable = usable && st.st_mtime <= now && now - st.st_mtime < kCacheSeconds;
  std::string text;
  if (usable) {
    text.resize(static_cast<size_t>(st.st_size));
    usable = ::read(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  fd.Reset();
  if (!usable) return std::nullopt;
  return DecodeItems(text);
}

std::string Expand(const std::string& path, const std::string& project) {
  std::string out = path;
  if (size_t at = out.find("{project}"); at != std::string::npos) {
    out.replace(at, 9, client::PathEscape(project));
  }
  return out;
}

std::string Describe(const Value& row, const std::string& member) {
  if (member.empty()) return "";
  const Value& v = row[member];
  if (v.is_string()) return v.as_string();
  return "";
}

// Objects of one kind from the platform, or from the cache when the same
// list was fetched moments ago for the same profile, platform and project.
Items Fetch(const Listing& listing, const std::string& prefix) {
  auto profile = client::ResolveProfile();
  auto creds = client::LoadCredentials();
  if (!profile || !creds) return {};
  std::string project;
  if (listing.per_project) {
    auto resolved = client::ResolveProject(projectFlag);
    if (!resolved || resolved->empty()) return {};
    project = *resolved;
  }
  std::string asked = listing.by_prefix ? prefix : "";
  std::string key =
      profile->name + '\n' + creds->BaseURL + '\n' + project + '\n' + listing.kind + '\n' + asked;
  std::optional<std::string> dir = OwnCacheDir();
  std::string cache_path;
  if (dir) {
    cache_path = JoinPath(*dir, HexLower(Sha256(key)) + ".json");
    if (auto cached = ReadCache(cache_path)) return *cached;
  }

  client::Query query;
  if (listing.by_prefix) {
    if (!asked.empty()) query["prefix"] = asked;
    if (listing.kind == "kv") query["limit"] = "1000";
  }
  auto response =
      client::Request("GET", Expand(listing.path, project), {}, query, {.timeout = kFetchBudget});
  if (!response || response->status != 200) return {};
  auto body = client::ReadBody(*response);
  if (!body) return {};
  auto answer = output::ParseJSON(*body);
  if (!answer) return {};
  const Value& list = listing.array.empty() ? *answer : (*answer)[listing.array];
  if (!list.is_array()) return {};
  Items items;
  std::set<std::string> seen;  // an image is listed once per tag
  for (const Value& row : list.as_array()) {
    const Value& v = row[listing.value];
    if (v.is_string() && seen.insert(v.as_string()).second) {
      items.emplace_back(v.as_string(), Describe(row, listing.describe));
    }
  }
  if (dir) (void)WriteFileAtomic(cache_path, EncodeItems(items), 0600);
  return items;
}

Items Profiles() {
  Items items;
  auto names = client::ListProfiles();
  if (names) {
    for (const std::string& name : *names) items.emplace_back(name, client::ProfilePath(name));
  }
  return items;
}

Items Fixed(std::initializer_list<std::string_view> values) {
  Items items;
  for (std::string_view v : values) items.emplace_back(std::string(v), "");
  return items;
}

// A source of values: a fixed list, the profiles here, a platform listing,
// or the local file system.
struct Source {
  enum class Kind { kNone, kFixed, kProfiles, kPlatform, kLocalPath };
  Kind kind = Kind::kNone;
  Items fixed;
  const Listing* listing = nullptr;
};

Source None() { return {}; }
Source Path() { return {.kind = Source::Kind::kLocalPath}; }
Source Platform(const Listing& l) { return {.kind = Source::Kind::kPlatform, .listing = &l}; }
Source Values(std::initializer_list<std::string_view> v) {
  return {.kind = Source::Kind::kFixed, .fixed = Fixed(v)};
}

// The arguments of each command, in order, by the command's path below the
// root. Arguments not listed take free text: no file names are offered.
const std::map<std::string, std::vector<Source>>& ArgumentSources() {
  static const std::map<std::string, std::vector<Source>> table = [] {
    std::map<std::string, std::vector<Source>> t;
    t["admin registration"] = {Values({"enable", "disable"})};
    for (const char* c : {"get", "update", "delete", "run", "runs", "logs", "cancel"}) {
      t[std::string("agent ") + c] = {Platform(kAgents)};
    }
    t["auth login"] = {None(), Path()};
    t["cron create"] = {None(), None(), Platform(kServices)};
    for (const char* c : {"get", "update", "delete", "trigger", "runs"}) {
      t[std::string("cron ") + c] = {Platform(kCronJobs)};
    }
    for (const char* c : {"update", "verify", "delete"}) {
      t[std::string("domain ") + c] = {Platform(kDomains)};
    }
    for (const char* c :
         {"get", "delete", "inbox", "read", "delete-message", "send", "reply", "sent"}) {
      t[std::string("email ") + c] = {Platform(kEmail)};
    }
    t["file upload"] = {Path(), Platform(kFiles)};
    for (const char* c : {"get", "delete", "cat", "edit"}) {
      t[std::string("file ") + c] = {Platform(kFiles)};
    }
    for (const char* c : {"get", "set", "incr", "delete"}) {
      t[std::string("kv ") + c] = {Platform(kKvKeys)};
    }
    for (const char* c : {"show", "use", "delete"}) {
      t[std::string("profile ") + c] = {{.kind = Source::Kind::kProfiles}};
    }
    for (const char* c : {"use", "delete"}) {
      t[std::string("project ") + c] = {Platform(kProjects)};
    }
    t["project update-member"] = {None(), Values({"owner", "admin", "member"})};
    for (const char* c : {"get", "update", "delete", "push", "receive", "ack", "nack", "messages",
                          "retry", "delete-message"}) {
      t[std::string("queue ") + c] = {Platform(kQueues)};
    }
    t["registry push-tar"] = {Path(), Platform(kImages)};
    t["registry push"] = {None(), Platform(kImages)};
    for (const char* c : {"get", "delete", "delete-tag"}) {
      t[std::string("registry ") + c] = {Platform(kImages)};
    }
    for (const char* c : {"get", "update", "delete", "deploy", "token", "logs", "start", "stop",
                          "restart", "deployments"}) {
      t[std::string("service ") + c] = {Platform(kServices)};
    }
    for (const char* c : {"get", "update", "delete"}) {
      t[std::string("tunnel ") + c] = {Platform(kTunnels)};
    }
    for (const char* c : {"get", "delete", "edit-link"}) {
      t[std::string("website ") + c] = {Platform(kWebsites)};
    }
    return t;
  }();
  return table;
}

// Flag values by "command path:flag".
const std::map<std::string, Source>& FlagSourcesByCommand() {
  static const std::map<std::string, Source> table = [] {
    std::map<std::string, Source> t;
    t["admin referral list:status"] = Values({"active", "used", "revoked"});
    t["agent create:type"] = Values({"cursor", "claude"});
    t["cron create:type"] = Values({"service", "agent"});
    for (const char* c : {"cron create", "cron update"}) {
      t[std::string(c) + ":method"] =
          Values({"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"});
    }
    for (const char* c : {"domain create", "domain update"}) {
      t[std::string(c) + ":type"] = Values({"service", "file", "tunnel"});
      t[std::string(c) + ":path"] = Platform(kFiles);
    }
    t["file get:output"] = Path();
    t["file list:prefix"] = Platform(kFiles);
    t["kv list:prefix"] = Platform(kKvKeys);
    t["project add-member:role"] = Values({"owner", "admin", "member"});
    t["queue messages:status"] = Values({"pending", "processing", "done", "dead"});
    for (const char* c : {"service create", "service update", "service deploy"}) {
      t[std::string(c) + ":access"] = Values({"public", "private", "internal"});
    }
    t["user update:public-key-file"] = Path();
    return t;
  }();
  return table;
}

// Flag values by the flag alone, for flags that mean the same wherever
// they appear.
const std::map<std::string, Source>& FlagSourcesAnywhere() {
  static const std::map<std::string, Source> table = [] {
    std::map<std::string, Source> t;
    t["project"] = Platform(kProjects);
    t["profile"] = {.kind = Source::Kind::kProfiles};
    t["content-file"] = Path();
    t["agent"] = Platform(kAgents);
    t["service"] = Platform(kServices);
    t["tunnel"] = Platform(kTunnels);
    return t;
  }();
  return table;
}

Source FlagSource(const std::string& path, const std::string& flag) {
  const auto& by_command = FlagSourcesByCommand();
  if (auto it = by_command.find(path + ":" + flag); it != by_command.end()) return it->second;
  const auto& anywhere = FlagSourcesAnywhere();
  if (auto it = anywhere.find(flag); it != anywhere.end()) return it->second;
  return None();
}

// "kv get" for the command `zori kv get`.
std::string PathBelowRoot(const cli::Command& cmd) {
  std::string path;
  for (const cli::Command* c = &cmd; c && c->parent(); c = c->parent()) {
    path = path.empty() ? c->Name() : c->Name() + " " + path;
  }
  return path;
}

std::optional<cli::Completions> CompleteValue(const cli::CompletionTarget& target) {
  std::string path = PathBelowRoot(*target.command);
  Source source;
  if (target.flag) {
    source = FlagSource(path, target.flag->name);
  } else if (path == "help") {
    return std::nullopt;  // the framework lists the commands for help
  } else {
    const auto& table = ArgumentSources();
    auto it = table.find(path);
    if (it != table.end() && target.arg_index < it->second.size()) {
      source = it->second[target.arg_index];
    }
  }
  cli::Completions out;
  switch (source.kind) {
    case Source::Kind::kNone:
      break;
    case Source::Kind::kLocalPath:
      out.files = true;
      break;
    case Source::Kind::kFixed:
      out.items = source.fixed;
      break;
    case Source::Kind::kProfiles:
      out.items = Profiles();
      break;
    case Source::Kind::kPlatform:
      out.items = Fetch(*source.listing, target.partial);
      break;
  }
  return out;
}

}  // namespace

void RegisterCompletions(cli::Command&) { cli::SetValueCompleter(CompleteValue); }

CompletionTableNames NamedInCompletionTables() {
  CompletionTableNames names;
  for (const auto& [path, sources] : ArgumentSources()) {
    names.arguments.emplace_back(path, sources.size());
  }
  for (const auto& [key, source] : FlagSourcesByCommand()) {
    size_t colon = key.find(':');
    names.command_flags.emplace_back(key.substr(0, colon), key.substr(colon + 1));
  }
  for (const auto& [flag, source] : FlagSourcesAnywhere()) names.flags.push_back(flag);
  return names;
}

}  // namespace zori::commands
