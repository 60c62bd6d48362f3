// The data directory's archive reader on archives from anyone: each input
// is extracted from a memory file into a fresh directory, which is then
// walked and removed.
//
// Input: one byte of options, then the archive. With bit 0 set, every
// 512-byte block that says "ustar" at the magic's place gets its checksum
// fixed first, so that mutations reach past the header check.
//
// Checked: the directory ends up holding nothing but regular files and
// directories, every path under it, files 0600 and directories 0700 at
// most; nothing appears beside it.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "local/ustar.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(std::min<size_t>(detail.size(), 4000)),
               detail.data());
  std::abort();
}

constexpr size_t kBlock = 512;
constexpr size_t kSumAt = 148, kSumSize = 8, kMagicAt = 257;

void FixChecksums(std::string& archive) {
  for (size_t at = 0; at + kBlock <= archive.size(); at += kBlock) {
    char* block = archive.data() + at;
    if (std::memcmp(block + kMagicAt, "ustar", 5) != 0) continue;
    std::memset(block + kSumAt, ' ', kSumSize);
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(block[i]);
    std::snprintf(block + kSumAt, kSumSize, "%06o", sum);  // six digits, NUL, then the blank
  }
}

// A scratch directory for this process, removed when the fuzzer exits;
// each input is extracted into ROOT/x.
const std::string& Root() {
  static const std::string* root = [] {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/zori-ustar-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) Fail("mkdtemp");
    auto* made = new std::string(pattern);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(Root(), ignored);
    });
    return made;
  }();
  return *root;
}

void CheckExtracted(const std::string& root, const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path() != dir) {
      Fail("something was written beside the directory", entry.path().string());
    }
  }
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::end(it);
       it.increment(error)) {
    std::string path = it->path().string();
    if (!path.starts_with(dir + "/") || path.find("/../") != std::string::npos ||
        path.ends_with("/..")) {
      Fail("a path outside the directory", path);
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) Fail("cannot stat", path);
    if (S_ISREG(st.st_mode)) {
      if ((st.st_mode & 07777 & ~0600) != 0) Fail("a file open to others", path);
    } else if (S_ISDIR(st.st_mode)) {
      if ((st.st_mode & 07777 & ~0700) != 0) Fail("a directory open to others", path);
    } else {
      Fail("neither a file nor a directory", path);
    }
  }
  if (error) Fail("cannot walk the directory", error.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string archive(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) FixChecksums(archive);

  int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) Fail("memfd_create");
  if (::write(fd, archive.data(), archive.size()) != static_cast<ssize_t>(archive.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    Fail("cannot fill the memory file");
  }
  const std::string& root = Root();
  std::string dir = root + "/x";
  if (::mkdir(dir.c_str(), 0700) != 0) Fail("mkdir", dir);
  // Accepted or refused, what it left behind must be in order.
  (void)zori::local::ExtractTar(fd, dir);
  ::close(fd);
  CheckExtracted(root, dir);
  std::error_code error;
  fs::remove_all(dir, error);
  if (error) Fail("cannot remove the directory", error.message());
  return 0;
}
