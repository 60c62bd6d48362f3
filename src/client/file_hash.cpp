// The digest of an upload's file. A signed upload cannot send its first
// byte before the whole file is hashed, so this pass is the floor under
// every upload's time: the file is read on a second thread, a few pieces
// ahead, while this one hashes. Copying out of the page cache then runs
// beside the hash instead of before each piece of it, and the pass takes
// about as long as the hash alone.

#include "client/file_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/os.h"
#include "base/unique_fd.h"

namespace zori::client {
namespace {

// Pieces read ahead: enough to keep the reader busy while a piece is
// hashed, few enough to stay in the processor's cache.
constexpr size_t kRing = 4;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// One read that a signal does not cut short: the count, or -errno.
ssize_t ReadPiece(int fd, uint8_t* data, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

// The file's pieces, filled in turn by a reader thread and handed back
// once hashed. The count of filled pieces, under the lock, says whose turn
// each slot is; a thread that must wait sleeps rather than spins, which on
// a busy machine would hand its time to others.
class ReadAhead {
 public:
  explicit ReadAhead(int fd) : fd_(fd) {
    for (auto& piece : pieces_) piece.resize(kFileHashPiece);
  }
  ~ReadAhead() {
    if (reader_.joinable()) reader_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // False when no thread could be started.
  bool Start() {
    try {
      reader_ = std::thread([this] { Fill(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Hands every piece to `use` in order: 0 at the end of the file, else the
  // errno of the read that failed. Must run to its end once started, so
  // the reader is never left waiting for a free slot.
  template <class Use>
  int Drain(Use&& use) {
    for (size_t i = 0;; ++i) {
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return filled_ > 0; });
      }
      ssize_t n = lengths_[i % kRing];
      if (n <= 0) return n < 0 ? static_cast<int>(-n) : 0;
      use(pieces_[i % kRing].data(), static_cast<size_t>(n));
      {
        std::lock_guard lock(mu_);
        --filled_;
      }
      changed_.notify_one();
    }
  }

 private:
  void Fill() {
    for (size_t i = 0;; ++i) {
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return filled_ < kRing; });
      }
      ssize_t n = ReadPiece(fd_, pieces_[i % kRing].data(), kFileHashPiece);
      {
        std::lock_guard lock(mu_);
        lengths_[i % kRing] = n;
        ++filled_;
      }
      changed_.notify_one();
      if (n <= 0) return;
    }
  }

  int fd_;
  std::array<std::vector<uint8_t>, kRing> pieces_;
  std::array<ssize_t, kRing> lengths_{};
  std::mutex mu_;
  std::condition_variable changed_;
  size_t filled_ = 0;  // pieces read and not yet hashed
  std::thread reader_;
};

}  // namespace

// OpenSSL's SHA-256 uses the processor's SHA instructions where it has
// them: several times faster than the portable code on a large file. Small
// in-memory bodies stay with libsodium, so ordinary requests never pay for
// OpenSSL's start-up.
Expected<std::string> Sha256File(const std::string& path, uint64_t* size) {
  int raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw_fd < 0) return zori::unexpected(OsError("open", path, errno));
  UniqueFd fd(raw_fd);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot initialise the digest");
  }
  uint64_t total = 0;
  auto hash = [&](const uint8_t* data, size_t n) {
    EVP_DigestUpdate(ctx.get(), data, n);
    total += n;
  };
  int err = 0;
  ReadAhead ahead(fd.get());
  if (ahead.Start()) {
    err = ahead.Drain(hash);
  } else {
    // No second thread to be had: read and hash by turns.
    std::vector<uint8_t> piece(kFileHashPiece);
    for (;;) {
      ssize_t n = ReadPiece(fd.get(), piece.data(), piece.size());
      if (n <= 0) {
        err = n < 0 ? static_cast<int>(-n) : 0;
        break;
      }
      hash(piece.data(), static_cast<size_t>(n));
    }
  }
  if (err != 0) return zori::unexpected(OsError("read", path, err));
  std::string digest(32, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &len);
  if (size) *size = total;
  return digest;
}

}  // namespace zori::client
