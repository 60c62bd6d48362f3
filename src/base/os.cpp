/*
 * Wraps file, directory and environment calls of the system and cleans paths. Failed system calls
 * come back as an Error built by OsError from the operation, the path and errno. CleanPath and
 * JoinPath work on the text alone and never look at the disk, so symbolic links are not resolved.
 */
#include "base/os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "base/unique_fd.h"

namespace zori {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = LowerAscii(text[0]);
  return text;
}

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += ErrnoText(err);
  return Error(std::move(msg));
}

Expected<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return zori::unexpected(OsError("open", path, errno));
  std::string data;
  struct stat st {};
  // The size only saves reallocations. The loop below reads until end of file, since a pipe has no
  // size and a file may change meanwhile.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      return zori::unexpected(OsError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // Steps over the slash; after the last part this passes the end and stops the loop.
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels the name before it, but not an earlier ".." that was kept: "a/../../b"
      // becomes "../b", while "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty parts give an empty string, not the "." CleanPath would return.
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

Expected<void> MkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return zori::unexpected(OsError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  // Ancestors are made first; a slash at index 0 is the root and ends the recursion.
  if (slash != std::string::npos && slash > 0) {
    auto parent = MkdirAll(path.substr(0, slash), mode);
    if (!parent) return parent;
  }
  // EEXIST counts as success because another process may have made the directory since the stat
  // above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return zori::unexpected(OsError("mkdir", path, errno));
  }
  return {};
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string HomeDir() { return Getenv("HOME"); }

}  // namespace zori
