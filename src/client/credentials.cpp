/*
 * Finds the credentials file in use, reads it with fallbacks from the environment, and writes it
 * back without losing a private key. The profile choice is turned into a path, and both loading
 * and saving go through that path, so they agree on the file as long as the flag, environment and
 * working directory stay the same. Nothing is cached: each call makes the choice again. Saving to
 * a path first copies a file whose key would be lost, and only then replaces it.
 */
#include "client/credentials.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/atomic_file.h"
#include "base/exit.h"
#include "base/iso_time.h"
#include "base/os.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "output/json.h"

namespace zori::client {

// Empty means the flag was not given. ChooseProfile reads it on each call, so it has to be set
// before a path is resolved.
std::string ProfileFlag;

namespace {

constexpr const char* kPointerFile = ".qorvprofile";
constexpr const char* kNoCredentials =
    "no credentials found; run: zori auth register --profile <name>";
constexpr const char* kNoProject =
    "no active project; use --project <id> or run: zori project use <id>";

std::string WorkingDir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return buf.data();
    // ERANGE means the buffer is too small, so it is doubled and tried again. Other failures give
    // "", which FindProfilePointer treats as no pointer found.
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string ZoriDir() { return JoinPath(HomeDir(), ".zori"); }

std::string ProfileDir() { return JoinPath(ZoriDir(), "profiles"); }

std::string ProfilePath(const std::string& name) { return JoinPath(ProfileDir(), name + ".json"); }

Expected<void> ValidateProfileName(const std::string& name, const std::string& source) {
  // The name becomes a file name under the profiles directory; a pointer
  // file is outside input (a cloned repository can carry one), so a name
  // must never reach another directory.
  bool bad = name == "." || name == ".." || name.find('/') != std::string::npos ||
             name.find('\\') != std::string::npos || name.find('\0') != std::string::npos;
  if (!bad) {
    std::string dir = ProfileDir();
    std::string path = ProfilePath(name);
    // Second test, on the finished path: it must start with the profiles directory and hold no
    // slash after that. This also covers what joining the parts might do to the name.
    std::string prefix = dir == "." ? "" : dir + "/";
    bad = path.compare(0, prefix.size(), prefix) != 0 ||
          path.find('/', prefix.size()) != std::string::npos;
  }
  if (!bad) return {};
  std::string msg = "invalid profile name \"" + name + "\"";
  if (!source.empty()) msg += " (from " + source + ")";
  msg += ": a profile name cannot contain '/' or '\\' or be '.' or '..'";
  return Fail(msg);
}

ProfileChoice FindProfilePointer() {
  std::string dir = WorkingDir();
  if (dir.empty()) return {};
  for (;;) {
    std::string path = JoinPath(dir, kPointerFile);
    if (auto content = ReadFile(path)) {
      std::string name(TrimUnicodeSpace(*content));
      // A missing, unreadable or blank pointer file does not end the search; the parent directory
      // is tried next.
      if (!name.empty()) return {name, path};
    }
    std::string parent = dir;
    size_t slash = parent.find_last_of('/');
    // The slash is kept before cleaning so that the parent of "/a" is "/" and not an empty string.
    // At "/" the parent equals the directory itself, which ends the loop.
    parent = slash == std::string::npos ? "." : CleanPath(parent.substr(0, slash + 1));
    if (parent == dir) return {};
    dir = parent;
  }
}

std::string findProfileFile() { return FindProfilePointer().name; }

ProfileChoice ChooseProfile() {
  if (!ProfileFlag.empty()) return {ProfileFlag, "--profile"};
  // A variable set to an empty string counts as unset. The second member is the label that
  // ValidateProfileName puts in its message.
  if (std::string env = Getenv("ZORI_PROFILE"); !env.empty()) return {env, "ZORI_PROFILE"};
  return FindProfilePointer();
}

Expected<ProfileChoice> ResolveProfile() {
  ProfileChoice choice = ChooseProfile();
  // No name means the default credentials file, so there is nothing to validate.
  if (choice.name.empty()) return ProfileChoice{};
  ZORI_TRY(ValidateProfileName(choice.name, choice.source));
  return choice;
}

// A refused profile name is an error here, not a reason to use the default file, so a save cannot
// land in the wrong account's file. The path returned need not exist.
Expected<std::string> CredsPath() {
  ZORI_TRY_ASSIGN(auto choice, ResolveProfile());
  if (!choice.name.empty()) return ProfilePath(choice.name);
  return JoinPath(ZoriDir(), "credentials.json");
}

std::string SerializeCredentials(const Credentials& c) {
  std::string out = "{\n";
  enum class Then { kMore, kEnd };
  auto member = [&](const char* key, const std::string& value, Then then) {
    out += "  \"";
    out += key;
    out += "\": ";
    output::AppendQuoted(out, value);
    out += then == Then::kEnd ? "\n" : ",\n";
  };
  // user_id and public_key are left out when empty; the other members are written even when empty.
  bool has_user_id = !c.UserID.empty();
  bool has_public = !c.PublicKey.empty();
  member("base_url", c.BaseURL, Then::kMore);
  member("active_project_id", c.ActiveProjectID, Then::kMore);
  member("default_project_id", c.DefaultProjectID, Then::kMore);
  member("username", c.Username, Then::kMore);
  if (has_user_id) member("user_id", c.UserID, Then::kMore);
  // The last member must not have a comma after it, and which one is last depends on whether a
  // public key follows.
  member("private_key", c.PrivateKey, has_public ? Then::kMore : Then::kEnd);
  if (has_public) member("public_key", c.PublicKey, Then::kEnd);
  out += "}";
  return out;
}

Expected<Credentials> ParseCredentials(std::string_view text) {
  ZORI_TRY_ASSIGN(auto doc, output::ParseJSON(text));
  Credentials c;
  // A file holding just "null" counts as an empty record, not as an error.
  if (doc.is_null()) return c;
  if (!doc.is_object()) return Fail("json: cannot unmarshal into credentials");
  struct Field {
    const char* key;
    std::string Credentials::*member;
  };
  static const Field kFields[] = {
      {"base_url", &Credentials::BaseURL},
      {"active_project_id", &Credentials::ActiveProjectID},
      {"default_project_id", &Credentials::DefaultProjectID},
      {"username", &Credentials::Username},
      {"user_id", &Credentials::UserID},
      {"private_key", &Credentials::PrivateKey},
      {"public_key", &Credentials::PublicKey},
  };
  bool type_error = false;
  for (const auto& [key, value] : doc.as_object()) {
    // Keys match exactly, or else ignoring case, as the file's readers
    // always have.
    const Field* field = nullptr;
    for (const Field& f : kFields) {
      if (key == f.key) field = &f;
    }
    if (!field) {
      for (const Field& f : kFields) {
        if (EqualFoldAscii(key, f.key)) field = &f;
      }
    }
    // Unknown keys are passed over before the type check, so they may hold values of other types.
    // A null leaves the field as it was.
    if (!field || value.is_null()) continue;
    if (!value.is_string()) {
      type_error = true;
      continue;
    }
    c.*(field->member) = value.as_string();
  }
  if (type_error) return Fail("json: cannot unmarshal non-string value into credentials");
  return c;
}

std::string BackupDir() { return JoinPath(ZoriDir(), "backups"); }

namespace {

// "default" for the credentials file, else the profile's name.
std::string BackupStem(const std::string& path) {
  if (path == JoinPath(ZoriDir(), "credentials.json")) return "default";
  size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // "work.json" gives "work". The size test keeps a file named just ".json" from ending up with an
  // empty stem.
  if (base.size() > 5 && base.ends_with(".json")) base.resize(base.size() - 5);
  return base;
}

// Whether writing `creds` over a file holding `old` would lose a key. A file
// that cannot be read as credentials may still hold one, so it counts too.
bool LosesKey(const std::string& old, const Credentials& creds) {
  if (old.empty()) return false;
  auto parsed = ParseCredentials(old);
  if (!parsed) return true;
  return !parsed->PrivateKey.empty() && parsed->PrivateKey != creds.PrivateKey;
}

}  // namespace

Expected<std::string> BackupCredentialsFile(const std::string& path, std::string_view content,
                                            std::time_t now) {
  std::string dir = BackupDir();
  ZORI_TRY(MkdirAll(dir, 0700));
  std::string stem = JoinPath(dir, BackupStem(path) + "-" + FormatIsoTimeBasic(now));
  for (int n = 1;; ++n) {
    std::string name = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".json";
    // O_EXCL makes the open fail when the name is taken, so an earlier copy is not overwritten and
    // the loop moves on to "-2", "-3" and so on. After 1000 names the EEXIST error is returned.
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST && n < 1000) continue;
      return zori::unexpected(OsError("open", name, errno));
    }
    // Flushed to disk before returning, because the caller goes on to replace the original.
    bool written = WriteAll(fd.get(), content) && ::fsync(fd.get()) == 0;
    // Saved now, since the close and the unlink below can change errno.
    int err = errno;
    // Close comes first in the test so that it runs after a failed write too. Its own error counts
    // only if the write had succeeded.
    if (fd.Close() != 0 && written) {
      written = false;
      err = errno;
    }
    if (!written) {
      ::unlink(name.c_str());
      return zori::unexpected(OsError("write", name, err));
    }
    return name;
  }
}

Expected<void> DiscardBackup(const SavedBackup& backup) {
  if (backup.path.empty()) return {};
  // A copy that is already gone counts as removed.
  if (::unlink(backup.path.c_str()) != 0 && errno != ENOENT) {
    return zori::unexpected(OsError("remove", backup.path, errno));
  }
  if (backup.made_dir) (void)::rmdir(BackupDir().c_str());  // kept if no longer empty
  return {};
}

Expected<void> SaveCredentialsTo(const std::string& path, const Credentials& creds,
                                 SavedBackup* backup) {
  size_t slash = path.find_last_of('/');
  // A bare file name or a file directly under "/" has no directory to create.
  if (slash != std::string::npos && slash > 0) {
    if (auto ok = MkdirAll(path.substr(0, slash), 0700); !ok) return ok;
  }
  // The file may hold the only copy of a private key; a different key must
  // not replace it before the old one is kept somewhere.
  if (auto old = ReadFile(path); old && LosesKey(*old, creds)) {
    struct stat st {};
    // Must be looked up before BackupCredentialsFile, which creates the directory itself;
    // DiscardBackup relies on the answer.
    bool had_dir = ::stat(BackupDir().c_str(), &st) == 0;
    // If the copy cannot be made, the save ends here with the old file untouched.
    ZORI_TRY_ASSIGN(auto kept, BackupCredentialsFile(path, *old, std::time(nullptr)));
    if (backup) *backup = {kept, !had_dir};
  }
  // A profile kept in a dotfiles checkout is a link into it; replacing the
  // link would quietly take the profile out of the checkout.
  ZORI_TRY_ASSIGN(auto target, LinkTarget(path));
  return WriteFileAtomic(target, SerializeCredentials(creds), 0600);
}

Expected<void> SaveCredentials(const Credentials& creds) {
  ZORI_TRY_ASSIGN(auto path, CredsPath());
  return SaveCredentialsTo(path, creds);
}

Expected<Credentials> envFallback() {
  std::string base = Getenv("ZORI_BASE_URL");
  // Without a base URL in the environment there is nothing to fall back on. The record built below
  // carries no private key.
  if (base.empty()) return Fail(kNoCredentials);
  Credentials c;
  c.BaseURL = base;
  c.ActiveProjectID = Getenv("ZORI_PROJECT_ID");
  return c;
}

Expected<Credentials> LoadCredentials() {
  ZORI_TRY_ASSIGN(auto path, CredsPath());
  auto text = ReadFile(path);
  // A file that cannot be read and one that cannot be parsed both lead to the environment, while a
  // refused profile name has already returned as an error above.
  if (!text) return envFallback();
  auto parsed = ParseCredentials(*text);
  if (!parsed) return envFallback();
  Credentials c = std::move(*parsed);
  // The file comes first, then the environment, then the built-in default. These values are filled
  // into the returned record, so saving that record writes them to the file.
  if (c.BaseURL.empty()) {
    c.BaseURL = Getenv("ZORI_BASE_URL");
    if (c.BaseURL.empty()) c.BaseURL = kDefaultBaseURL;
  }
  // The order is the file's active project, its default project, then the environment.
  if (c.ActiveProjectID.empty()) c.ActiveProjectID = c.DefaultProjectID;
  if (c.ActiveProjectID.empty()) c.ActiveProjectID = Getenv("ZORI_PROJECT_ID");
  return c;
}

Expected<std::vector<std::string>> ListProfiles() {
  std::string dir = ProfileDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // No profiles directory yet simply means no profiles.
    if (errno == ENOENT) return std::vector<std::string>{};
    return zori::unexpected(OsError("open", dir, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    struct stat st {};
    // lstat does not follow links, so a linked profile is listed like a plain file.
    if (::lstat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(name.substr(0, name.size() - 5));
  }
  ::closedir(d);
  // Sorts by file name, which differs from sorting by profile name: "a-b" comes before "a",
  // because '-' sorts before the '.' of "a.json".
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return a + ".json" < b + ".json"; });
  return names;
}

Expected<std::string> ResolveProject(const std::string& explicit_id) {
  // Returns before any credentials are read, so an explicit id works without a credentials file.
  if (!explicit_id.empty()) return explicit_id;
  ZORI_TRY_ASSIGN(auto creds, LoadCredentials());
  if (!creds.ActiveProjectID.empty()) return creds.ActiveProjectID;
  return Fail(kNoProject);
}

// Turns any load error into "", so a caller cannot tell a failed load from having no project set.
std::string ActiveProjectID() {
  auto creds = LoadCredentials();
  if (!creds) return "";
  return creds->ActiveProjectID;
}

}  // namespace zori::client
