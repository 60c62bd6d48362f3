#include "base/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/os.h"
#include "base/unique_fd.h"

namespace zori {

Expected<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                               std::string_view temp_prefix) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string prefix = temp_prefix.empty() ? "." + base + ".tmp-" : std::string(temp_prefix);
  std::string tmpl = (dir.empty() ? std::string("/") : dir + "/") + prefix + "XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(::mkstemp(name.data()));
  if (!fd.valid()) return std::unexpected(OsError("open", tmpl, errno));
  std::string tmp_path = name.data();
  auto fail = [&](const char* op, int err) {
    fd.Reset();
    ::unlink(tmp_path.c_str());
    return std::unexpected(OsError(op, path, err));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.Close() != 0) return fail("close", errno);
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

}  // namespace zori
