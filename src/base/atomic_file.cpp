/*
 * Replaces files by writing a temporary neighbour and renaming it, and resolves symbolic links for
 * writers. Create opens the temporary file, SetMode and Write act on its descriptor, and Commit
 * finishes it; a non-empty temp_path_ tells the destructor that a file is still there to unlink.
 * WriteFileAtomic runs the whole sequence but leaves links alone: rename would replace a link at
 * its path, so a caller who wants the link kept resolves it with LinkTarget first.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/exit.h"
#include "base/os.h"
#include "base/unique_fd.h"

namespace zori {

Expected<AtomicFile> AtomicFile::Create(const std::string& target, std::string_view temp_prefix,
                                        std::string name) {
  // For "/etc/app.conf" the template becomes "/etc/.app.conf.tmp-XXXXXX". A bare name uses ".";
  // for "/x" the directory part is empty and stands for the root.
  size_t slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string prefix = temp_prefix.empty() ? "." + base + ".tmp-" : std::string(temp_prefix);
  std::string tmpl = (dir.empty() ? std::string("/") : dir + "/") + prefix + "XXXXXX";
  std::string temp = tmpl;
  // mkostemp overwrites the X's in temp, so tmpl keeps the pattern for the message.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return zori::unexpected(OsError("open", tmpl, errno));
  if (name.empty()) name = target;
  return AtomicFile(target, std::move(name), std::move(temp), fd);
}

// exchange leaves the source path definitely empty; a plain move need not, and the source's
// destructor could then unlink the file this object now owns.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      name_(std::move(other.name_)),
      temp_path_(std::exchange(other.temp_path_, std::string())),
      fd_(std::move(other.fd_)) {}

AtomicFile::~AtomicFile() {
  fd_.Reset();
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

Expected<void> AtomicFile::SetMode(unsigned mode) {
  if (::fchmod(fd_.get(), mode) != 0) return zori::unexpected(OsError("chmod", name_, errno));
  return {};
}

Expected<void> AtomicFile::Write(std::string_view data) {
  if (!WriteAll(fd_.get(), data)) return zori::unexpected(OsError("write", name_, errno));
  return {};
}

Expected<void> AtomicFile::Commit(Sync sync) {
  // err arrives by value, so the cleanup calls cannot overwrite the errno being reported.
  auto fail = [&](const char* op, int err) {
    // Gone now, not only when the owner drops it: the target stays as it was.
    fd_.Reset();
    ::unlink(std::exchange(temp_path_, std::string()).c_str());
    return zori::unexpected(OsError(op, name_, err));
  };
  // The sync comes before the rename so that, after a crash, the target name does not lead to
  // content that never reached the disk.
  if (sync == Sync::kYes && ::fsync(fd_.get()) != 0) return fail("sync", errno);
  if (fd_.Close() != 0) return fail("close", errno);
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) return fail("rename", errno);
  temp_path_.clear();
  return {};
}

Expected<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                               std::string_view temp_prefix) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  ZORI_TRY_ASSIGN(auto file, AtomicFile::Create(path, temp_prefix));
  ZORI_TRY(file.SetMode(mode));
  ZORI_TRY(file.Write(data));
  return file.Commit(AtomicFile::Sync::kYes);
}

Expected<std::string> LinkTarget(const std::string& path) {
  constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup
  std::string current = path;
  // Forty links take 41 rounds: the last one finds that the path reached is no link.
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
    for (;;) {
      ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
      if (n < 0) return zori::unexpected(OsError("readlink", current, errno));
      // readlink cuts long targets silently, so only a read shorter than the buffer is known to be
      // complete. A 10-byte target sized by lstat fills its 10 bytes, and is read again into 20.
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link changed meanwhile
    }
    if (!target.starts_with('/')) {
      size_t slash = current.find_last_of('/');
      if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
    }
    current = std::move(target);
  }
  return zori::unexpected(OsError("open", path, ELOOP));
}

}  // namespace zori
