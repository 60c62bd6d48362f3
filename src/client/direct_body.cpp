#include "client/direct_body.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "base/unique_fd.h"
#include "client/http_internal.h"

namespace zori::client {

using boost::system::error_code;

namespace {

// What one splice through the pipe may carry: big moves keep the number of
// system calls per gigabyte small.
constexpr int kPipeSize = 1 << 20;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
    // Best effort: an unprivileged process may be held to a smaller size.
    ::fcntl(write_end.get(), F_SETPIPE_SZ, kPipeSize);
  }
  bool ok() const { return read_end.valid(); }
};

enum class Wait { kReady, kTimeout, kError };

// Waits until `fd` is ready for `events` or the deadline passes.
Wait WaitFd(int fd, short events, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::kTimeout;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::kError;
    if (n > 0) return Wait::kReady;
  }
}

// A window of a file mapped read-only, unmapped when it goes. Its pages
// are mapped in one call up front rather than one fault at a time, and
// read ahead as a sequential read would be when they are not yet cached.
// (Neither is needed: where the kernel refuses, the socket's copy faults
// them in.)
class MappedWindow {
 public:
  MappedWindow(int fd, uint64_t offset, size_t length) : length_(length) {
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) return;
    data_ = static_cast<const char*>(p);
    ::madvise(p, length, MADV_SEQUENTIAL);
    ::madvise(p, length, MADV_POPULATE_READ);
  }
  ~MappedWindow() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), length_);
  }
  MappedWindow(const MappedWindow&) = delete;
  MappedWindow& operator=(const MappedWindow&) = delete;
  const char* data() const { return data_; }

 private:
  const char* data_ = nullptr;
  size_t length_;
};

}  // namespace

std::string ShortBodyText(uint64_t declared, uint64_t sent) {
  return "http: ContentLength=" + std::to_string(declared) + " with Body length " +
         std::to_string(sent);
}

// Sends a plain connection's file body from `sent` on, out of windows of
// the file mapped in turn: the socket copies straight from the page cache,
// and a peer on this machine then reads bytes still warm in the processor's
// caches. (sendfile hands the peer the page-cache pages themselves; against
// a loopback server reading in small pieces that doubled the server's work
// and made the whole send slower than reading and writing.) Only one window
// is mapped at a time, so resident memory stays flat. Returns early, with
// `sent` where it got to, when the file cannot be mapped; the caller then
// goes on by reading.
TransportResult<void> SendMapped(Connection& conn, int fd, uint64_t size, uint64_t& sent,
                                 const ProgressFn& progress, bool& peer_failed) {
  Stream& stream = *conn.stream;
  error_code nb;
  stream.socket().native_non_blocking(true, nb);
  int sock = stream.socket().native_handle();
  while (sent < size) {
    // Windows start where the last one ended, on a multiple of its size,
    // which mmap needs the offset to be page-aligned for.
    size_t length = static_cast<size_t>(std::min<uint64_t>(size - sent, kUploadWindow));
    MappedWindow window(fd, sent, length);
    if (window.data() == nullptr) return {};
    size_t done = 0;
    while (done < length) {
      // Pieces of the usual size, so progress moves as often as before.
      size_t want = std::min(length - done, kChunkSize);
      ssize_t n = ::send(sock, window.data() + done, want, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Wait waited = WaitFd(sock, POLLOUT, conn.deadline);
        if (waited == Wait::kTimeout) {
          stream.Close();
          return TransportTimeout();
        }
        if (waited == Wait::kReady) continue;
        n = -1;  // errno from poll
      }
      // The file was cut short after it was measured: the pages past its
      // new end no longer exist.
      if (n < 0 && errno == EFAULT) return TransportFail(ShortBodyText(size, sent));
      if (n < 0) {
        peer_failed = true;
        return TransportFail(
            stream.SocketErrorText("write", error_code(errno, boost::system::system_category())));
      }
      done += static_cast<size_t>(n);
      sent += static_cast<uint64_t>(n);
      if (progress) progress(sent, size);
    }
  }
  return {};
}

// Moves a body of `total` bytes: what came in with the head through the
// sink, the rest from the socket to the file with splice through a pipe,
// or through a buffer where the file or the kernel will not splice.
Expected<void> Connection::MoveBody(const std::function<Expected<void>(std::string_view)>& sink,
                                    const ProgressFn& progress, uint64_t total,
                                    const DirectTarget& direct) {
  auto fail = [&](const std::string& text) -> Expected<void> {
    Close();
    if (trace) trace->Finish(text);
    return Fail(text);
  };
  auto fail_with = [&](Error error) -> Expected<void> {
    Close();
    if (trace) trace->Finish(error.message);
    return zori::unexpected(std::move(error));
  };
  auto socket_error = [&](int err) {
    return fail(stream->SocketErrorText("read", error_code(err, boost::system::system_category())));
  };
  uint64_t done = 0;
  auto deliver = [&](std::string_view data) -> Expected<void> {
    if (trace) trace->Count(data.size());
    if (auto ok = sink(data); !ok) return fail_with(ok.error());
    done += data.size();
    if (progress) progress(done, total);
    return {};
  };
  auto moved = [&](size_t n) {
    if (trace) trace->Count(n);
    done += n;
    if (progress) progress(done, total);
  };

  if (size_t have = static_cast<size_t>(std::min<uint64_t>(buffer.size(), total)); have > 0) {
    const char* data = static_cast<const char*>(buffer.data().data());
    if (auto ok = deliver(std::string_view(data, have)); !ok) return ok;
    buffer.consume(have);
  }

  error_code nb;
  stream->socket().native_non_blocking(true, nb);
  int sock = stream->socket().native_handle();
  Pipe pipe;
  bool splicing = pipe.ok();
  std::vector<char> chunk;
  while (done < total) {
    Wait waited = WaitFd(sock, POLLIN, deadline);
    if (waited == Wait::kTimeout) return fail(kBodyTimeout);
    if (waited == Wait::kError) return socket_error(errno);
    size_t want = static_cast<size_t>(std::min<uint64_t>(total - done, kPipeSize));
    if (!splicing) {
      if (chunk.empty()) chunk.resize(kChunkSize);
      ssize_t n = ::recv(sock, chunk.data(), std::min(want, chunk.size()), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n < 0) return socket_error(errno);
      if (n == 0) return fail("unexpected EOF");
      if (auto ok = deliver(std::string_view(chunk.data(), static_cast<size_t>(n))); !ok) {
        return ok;
      }
      continue;
    }
    ssize_t n = ::splice(sock, nullptr, pipe.write_end.get(), nullptr, want,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
      splicing = false;
      continue;
    }
    if (n < 0) return socket_error(errno);
    if (n == 0) return fail("unexpected EOF");
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t m = ::splice(pipe.read_end.get(), nullptr, direct.fd, nullptr, left, SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && (errno == EINVAL || errno == ENOSYS)) {
        // The file takes no splice: what sits in the pipe goes the long way.
        splicing = false;
        if (chunk.empty()) chunk.resize(kChunkSize);
        while (left > 0) {
          ssize_t r = ::read(pipe.read_end.get(), chunk.data(), std::min(left, chunk.size()));
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) return fail_with(direct.write_error(r < 0 ? errno : EIO));
          if (auto ok = deliver(std::string_view(chunk.data(), static_cast<size_t>(r))); !ok) {
            return ok;
          }
          left -= static_cast<size_t>(r);
        }
        break;
      }
      if (m <= 0) return fail_with(direct.write_error(m < 0 ? errno : EIO));
      left -= static_cast<size_t>(m);
      moved(static_cast<size_t>(m));
    }
  }
  Close();
  if (trace) trace->Finish();
  return {};
}

}  // namespace zori::client
