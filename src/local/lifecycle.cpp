#include "local/lifecycle.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/os.h"
#include "base/unique_fd.h"
#include "local/store.h"
#include "local/ustar.h"
#include "output/json.h"

namespace zori::local {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMarker = "zori-local-export.json";
constexpr int kArchiveFormat = 1;

using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
struct BackupFinisher {
  void operator()(sqlite3_backup* b) const { sqlite3_backup_finish(b); }
};

// Removes a directory tree when it goes out of scope, unless released.
class TreeGuard {
 public:
  explicit TreeGuard(std::string path) : path_(std::move(path)) {}
  ~TreeGuard() { RemoveTree(path_); }
  TreeGuard(const TreeGuard&) = delete;
  TreeGuard& operator=(const TreeGuard&) = delete;

 private:
  std::string path_;
};

// The names zori-local writes at the top of its data directory.
bool OwnedName(const std::string& name) {
  return name == "platform.db" || name.starts_with("platform.db-") || name == "projects" ||
         name == "outbox" || name == "tmp" || name.starts_with(".import-") ||
         name.starts_with(".tmp_");
}

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Expected<std::string> MakeTempDir(const std::string& pattern) {
  std::string path = pattern;
  if (!::mkdtemp(path.data())) return zori::unexpected(OsError("mkdtemp", pattern, errno));
  return path;
}

// A consistent copy of the database at `from` in the new file `to`, taken
// through SQLite's online backup: a server using `from` goes on meanwhile.
Expected<void> BackupDatabase(const std::string& from, const std::string& to) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(from.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  SqliteHandle source(raw);
  if (rc != SQLITE_OK) {
    return Fail("open " + from + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(source.get(), 10000);
  // Made here, so that it is new and 0600; SQLite opens it itself.
  if (!UniqueFd(::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)).valid()) {
    return zori::unexpected(OsError("create", to, errno));
  }
  raw = nullptr;
  rc = sqlite3_open_v2(to.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  SqliteHandle target(raw);
  if (rc != SQLITE_OK) return Fail("open " + to + ": " + sqlite3_errstr(rc));
  std::unique_ptr<sqlite3_backup, BackupFinisher> backup(
      sqlite3_backup_init(target.get(), "main", source.get(), "main"));
  if (!backup) return Fail("back up " + from + ": " + sqlite3_errmsg(target.get()));
  // All pages in one step, so in one read transaction: one moment's state.
  for (int tries = 0;; ++tries) {
    rc = sqlite3_backup_step(backup.get(), -1);
    if (rc == SQLITE_DONE) break;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && tries < 500) {
      sqlite3_sleep(20);
      continue;
    }
    return Fail("back up " + from + ": " + sqlite3_errstr(rc));
  }
  rc = sqlite3_backup_finish(backup.release());
  if (rc != SQLITE_OK) return Fail("back up " + from + ": " + sqlite3_errstr(rc));
  return {};
}

// What AddFileMember does with a file that is gone by the time it is read.
enum class IfMissing { kFail, kSkip };

Expected<void> AddFileMember(TarWriter& tar, const std::string& name, const std::string& path,
                             IfMissing if_missing) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Removed between listing and reading: it is no longer part of the state.
    if (errno == ENOENT && if_missing == IfMissing::kSkip) return {};
    return zori::unexpected(OsError("open", path, errno));
  }
  struct stat st {};
  Expected<void> added;
  if (::fstat(fd.get(), &st) != 0) {
    added = zori::unexpected(OsError("stat", path, errno));
  } else if (S_ISREG(st.st_mode)) {
    added = tar.AddFile(name, fd.get(), static_cast<uint64_t>(st.st_size), st.st_mtime);
  }
  return added;
}

// Whether a file of the data directory is archived as it lies: not the
// lock, the spool, the databases (copied through the backup instead) or
// files being written.
bool StoredFile(const fs::path& relative) {
  auto first = relative.begin();
  if (first == relative.end()) return false;
  std::string top = first->string();
  if (top == "lock" || top == "tmp" || top.starts_with("platform.db")) return false;
  for (const auto& segment : relative) {
    if (segment.string().starts_with(".")) return false;
  }
  std::vector<std::string> parts;
  for (const auto& segment : relative) parts.push_back(segment.string());
  return !(parts.size() == 3 && parts[0] == "projects" && parts[2].starts_with("database.sqlite"));
}

}  // namespace

Expected<std::string> MakeEphemeralDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
  return MakeTempDir(base + "/zori-local-XXXXXX");
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

Expected<bool> DataDirEmpty(const std::string& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "lock") return false;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail("read " + dir + ": " + ec.message());
  }
  return true;
}

Expected<void> ResetDataDir(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> owned;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (OwnedName(it->path().filename().string())) owned.push_back(it->path());
  }
  if (ec) return Fail("read " + dir + ": " + ec.message());
  for (const fs::path& path : owned) {
    fs::remove_all(path, ec);
    if (ec) return Fail("remove " + path.string() + ": " + ec.message());
  }
  return {};
}

Expected<void> ExportDataDir(const std::string& dir, const std::string& file) {
  std::string db = dir + "/platform.db";
  if (::access(db.c_str(), F_OK) != 0) return Fail("no zori-local data in " + dir);
  // Everything temporary lies beside the archive, on its file system.
  ZORI_TRY_ASSIGN(auto staging, MakeTempDir(Parent(file) + "/.zori-local-export-XXXXXX"));
  TreeGuard staging_guard(staging);

  std::vector<std::pair<std::string, std::string>> databases;  // member, copy
  if (auto copied = BackupDatabase(db, staging + "/platform.db"); !copied) return copied;
  databases.emplace_back("platform.db", staging + "/platform.db");
  std::error_code ec;
  for (fs::directory_iterator it(dir + "/projects", ec), end; !ec && it != end; it.increment(ec)) {
    std::string id = it->path().filename().string();
    std::string project_db = it->path().string() + "/database.sqlite";
    if (id.starts_with(".") || ::access(project_db.c_str(), F_OK) != 0) continue;
    std::string copy = staging + "/" + id + ".sqlite";
    if (auto copied = BackupDatabase(project_db, copy); !copied) {
      // A project deleted meanwhile is simply not part of the archive.
      if (::access(project_db.c_str(), F_OK) != 0) continue;
      return copied;
    }
    databases.emplace_back("projects/" + id + "/database.sqlite", copy);
  }

  ZORI_TRY_ASSIGN(auto archive, AtomicFile::Create(file));
  TarWriter tar(archive.fd());
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  output::Value marker(output::Object{{"format", output::Value(int64_t{kArchiveFormat})},
                                      {"version", output::Value(ZORI_VERSION)}});
  Expected<void> written = tar.AddBytes(kMarker, output::WriteCompact(marker) + "\n", now);
  for (const auto& [member, copy] : databases) {
    if (written) written = AddFileMember(tar, member, copy, IfMissing::kFail);
  }
  // Stored files after the databases: each is written whole under its
  // content's name before any row names it, so every file the copies
  // refer to is there now.
  ec.clear();
  for (fs::recursive_directory_iterator it(dir, ec), end; written && !ec && it != end;
       it.increment(ec)) {
    fs::path relative = it->path().lexically_relative(dir);
    if (!StoredFile(relative)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      ec.clear();
      continue;
    }
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) {
      ec.clear();
      continue;
    }
    written = AddFileMember(tar, relative.string(), it->path().string(), IfMissing::kSkip);
  }
  if (written && ec) written = Fail("read " + dir + ": " + ec.message());
  if (written) written = tar.Finish();
  if (!written) return written;
  return archive.Commit(AtomicFile::Sync::kYes);
}

Expected<void> ImportDataDir(const std::string& file, const std::string& dir, bool replace) {
  if (!replace) {
    ZORI_TRY_ASSIGN(auto empty, DataDirEmpty(dir));
    if (!empty) return Fail(dir + " is not empty; add --reset to replace its data");
  }
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return zori::unexpected(OsError("open", file, errno));
  // The whole archive is unpacked and checked beside the data it replaces
  // (same file system, so the swap is a few renames) before any of that
  // data is touched: a cut or hostile archive leaves it as it was.
  ZORI_TRY_ASSIGN(auto staging, MakeTempDir(dir + "/.import-XXXXXX"));
  TreeGuard staging_guard(staging);
  auto extracted = ExtractTar(fd.get(), staging);
  fd.Reset();
  if (!extracted) return Fail(file + ": " + extracted.error().message);

  auto marker = ReadFile(staging + "/" + kMarker);
  auto parsed = output::ParseJSON(marker ? *marker : "");
  if (!parsed || !parsed->is_object() ||
      output::WriteCompact((*parsed)["format"]) != std::to_string(kArchiveFormat)) {
    return Fail(file + " is not an archive written by zori-local --export");
  }
  if (::access((staging + "/platform.db").c_str(), F_OK) != 0) {
    return Fail(file + " holds no platform.db");
  }
  ::unlink((staging + "/" + kMarker).c_str());
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Fail("read " + staging + ": " + ec.message());

  // What the swap moves aside: everything of ours but the staging itself.
  std::string staging_name = fs::path(staging).filename().string();
  std::vector<std::string> old;
  if (replace) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (OwnedName(name) && name != staging_name) old.push_back(name);
    }
    if (ec) return Fail("read " + dir + ": " + ec.message());
  }
  auto moving_aside = [&](const std::string& name) {
    return std::find(old.begin(), old.end(), name) != old.end();
  };
  for (const std::string& name : names) {
    if (name == "lock" || name == "tmp") return Fail(file + " holds " + name);
    struct stat st {};
    if (!moving_aside(name) && ::lstat((dir + "/" + name).c_str(), &st) == 0) {
      return Fail(dir + "/" + name + " is in the way of the import");
    }
  }

  std::string aside;
  std::vector<std::string> moved_aside, moved_in;
  // Puts the data directory back as it was; used when a rename fails.
  auto undo = [&](Error error) -> Expected<void> {
    for (const std::string& name : moved_in) RemoveTree(dir + "/" + name);
    for (const std::string& name : moved_aside) {
      ::rename((aside + "/" + name).c_str(), (dir + "/" + name).c_str());
    }
    if (!aside.empty()) ::rmdir(aside.c_str());
    return zori::unexpected(std::move(error));
  };
  if (!old.empty()) {
    ZORI_TRY_ASSIGN(auto made, MakeTempDir(dir + "/.import-old-XXXXXX"));
    aside = made;
    for (const std::string& name : old) {
      if (::rename((dir + "/" + name).c_str(), (aside + "/" + name).c_str()) != 0) {
        return undo(OsError("rename", dir + "/" + name, errno));
      }
      moved_aside.push_back(name);
    }
  }
  for (const std::string& name : names) {
    std::string target = dir + "/" + name;
    if (::rename((staging + "/" + name).c_str(), target.c_str()) != 0) {
      return undo(OsError("rename", target, errno));
    }
    moved_in.push_back(name);
  }
  if (!aside.empty()) RemoveTree(aside);
  return {};
}

}  // namespace zori::local
