// Values for the shell's TAB: what each flag and argument declares it can
// hold, from fixed lists, the profiles on this machine or the platform.
// Completion runs while a user waits at a prompt, so the platform gets one
// short try, a recent answer is reused, and every failure is an empty
// list: nothing may print into the command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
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
#include "commands/complete.h"
#include "commands/man_sections.h"
#include "commands/register.h"
#include "output/json.h"

// The listing completion values name (cli::ValueSource::listing): what a
// list of platform objects offers, the member that is typed and the one
// shown beside it.
struct zori::cli::Listing {
  std::string kind;      // part of the cache key
  std::string path;      // "/projects/{project}/queues"
  std::string array;     // member holding the list; empty when the answer is one
  std::string value;     // "name"
  std::string describe;  // "image"
  bool per_project = true;
  bool by_prefix = false;  // the platform filters by the typed prefix
};

namespace zori::commands {
namespace {

using cli::Listing;
using cli::ValueSource;
using Items = std::vector<std::pair<std::string, std::string>>;
using output::Value;

// The whole time a TAB may spend on the platform.
constexpr std::chrono::milliseconds kFetchBudget{800};
// How long a platform answer is reused.
constexpr time_t kCacheSeconds = 30;
// A cache file bigger than this is not ours to read.
constexpr off_t kMaxCacheBytes = 4 << 20;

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

std::optional<cli::Completions> CompleteValue(const cli::CompletionTarget& target) {
  const ValueSource& source =
      target.flag ? target.flag->completion : target.command->ArgSource(target.arg_index);
  cli::Completions out;
  switch (source.kind) {
    case ValueSource::Kind::kNone:
      break;
    case ValueSource::Kind::kLocalPath:
      out.files = true;
      break;
    case ValueSource::Kind::kFixed:
      for (const std::string& v : source.values) out.items.emplace_back(v, "");
      break;
    case ValueSource::Kind::kProfiles:
      out.items = Profiles();
      break;
    case ValueSource::Kind::kListing:
      out.items = Fetch(*source.listing, target.partial);
      break;
  }
  return out;
}

ValueSource Platform(const Listing& listing) {
  return {.kind = ValueSource::Kind::kListing, .listing = &listing};
}

}  // namespace

cli::ValueSource OneOf(std::initializer_list<std::string_view> values) {
  return {.kind = ValueSource::Kind::kFixed, .values = {values.begin(), values.end()}};
}
cli::ValueSource ProfileNames() { return {.kind = ValueSource::Kind::kProfiles}; }
cli::ValueSource LocalPath() { return {.kind = ValueSource::Kind::kLocalPath}; }
cli::ValueSource FreeText() { return {}; }

cli::ValueSource ProjectIds() { return Platform(kProjects); }
cli::ValueSource AgentNames() { return Platform(kAgents); }
cli::ValueSource CronJobIds() { return Platform(kCronJobs); }
cli::ValueSource DomainIds() { return Platform(kDomains); }
cli::ValueSource EmailAccountIds() { return Platform(kEmail); }
cli::ValueSource FilePaths() { return Platform(kFiles); }
cli::ValueSource ImageNames() { return Platform(kImages); }
cli::ValueSource KvKeys() { return Platform(kKvKeys); }
cli::ValueSource QueueNames() { return Platform(kQueues); }
cli::ValueSource ServiceNames() { return Platform(kServices); }
cli::ValueSource TunnelNames() { return Platform(kTunnels); }
cli::ValueSource WebsiteNames() { return Platform(kWebsites); }

void RegisterCompletions(cli::Command& root) {
  cli::SetValueCompleter(CompleteValue);
  if (cli::Command* completion = root.FindChild("completion")) {
    completion->SetManSections([] {
      return GroupManSections(
          {{"Load completion into the running shell:", "source <(zori completion bash)"},
           {"Install it for zsh, for every new shell:",
            "zori completion zsh > \"${fpath[1]}/_zori\""}});
    });
  }
}

}  // namespace zori::commands
