#include "commands/transfer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/exit.h"
#include "base/os.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "output/print.h"

namespace zori::commands {
namespace {

std::string HumanBytes(double bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(static_cast<uint64_t>(bytes)) + " B";
  int unit = -1;
  while (bytes >= 1024 && unit < 3) {
    bytes /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", bytes, kUnits[unit]);
  return buf;
}

}  // namespace

// ---- Progress ----

namespace {
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// Below this, a rate says more about timer noise than about the link.
constexpr double kMinRateSeconds = 0.1;
}  // namespace

ProgressDisplay::ProgressDisplay(int fd, std::string label, Clock clock)
    : fd_(fd), label_(std::move(label)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  start_ = clock_();
}

ProgressDisplay::~ProgressDisplay() { Finish(); }

std::string ProgressDisplay::Line(std::string_view label, uint64_t done, uint64_t total,
                                  double seconds) {
  std::string line(label);
  line += "  ";
  line += HumanBytes(static_cast<double>(done));
  if (total > 0) {
    line += " / " + HumanBytes(static_cast<double>(total));
    char pct[16];
    uint64_t shown = done >= total ? 100 : done * 100 / total;
    std::snprintf(pct, sizeof pct, "  %3u%%", static_cast<unsigned>(shown));
    line += pct;
  }
  if (seconds >= kMinRateSeconds) {
    line += "  " + HumanBytes(static_cast<double>(done) / seconds) + "/s";
  }
  return line;
}

void ProgressDisplay::Update(uint64_t done, uint64_t total) {
  if (finished_) return;
  auto now = clock_();
  bool complete = total > 0 && done >= total;
  // The first report draws at once so even a short transfer shows; after
  // that the line is redrawn a few times a second, and once at the end.
  if (drawn_ && !complete && now - last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  Draw(done, total);
}

void ProgressDisplay::Draw(uint64_t done, uint64_t total) {
  double seconds = std::chrono::duration<double>(clock_() - start_).count();
  std::string line = Line(label_, done, total, seconds);
  size_t length = line.size();
  // Pad over the remains of a longer line drawn before.
  if (length < width_) line.append(width_ - length, ' ');
  width_ = std::max(width_, length);
  FlushOut();
  WriteAll(fd_, "\r" + line);
  drawn_ = true;
}

void ProgressDisplay::Finish() {
  if (finished_) return;
  finished_ = true;
  // Erase the line, so what comes next (a message, or output on the same
  // terminal) starts at the left margin of an empty line.
  if (drawn_) WriteAll(fd_, "\r" + std::string(width_, ' ') + "\r");
}

std::unique_ptr<ProgressDisplay> StderrProgress(std::string label) {
  if (::isatty(STDERR_FILENO) != 1) return nullptr;
  return std::make_unique<ProgressDisplay>(STDERR_FILENO, std::move(label));
}

client::ProgressFn ProgressCallback(ProgressDisplay* display) {
  if (display == nullptr) return nullptr;
  return [display](uint64_t done, uint64_t total) { display->Update(done, total); };
}

// ---- Downloads ----

namespace {

// An interrupted download must not leave its temporary file behind. The
// handler may only make async-signal-safe calls, so the name waits in a
// fixed buffer.
char g_pending_temp[PATH_MAX];
struct sigaction g_old_actions[3];
constexpr int kCleanupSignals[3] = {SIGINT, SIGTERM, SIGHUP};

void RemovePendingAndReraise(int sig) {
  if (g_pending_temp[0] != '\0') ::unlink(g_pending_temp);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void GuardTemp(const std::string& temp) {
  if (temp.size() >= sizeof g_pending_temp) return;
  std::memcpy(g_pending_temp, temp.c_str(), temp.size() + 1);
  struct sigaction action {};
  action.sa_handler = RemovePendingAndReraise;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; ++i) ::sigaction(kCleanupSignals[i], &action, &g_old_actions[i]);
}

void UnguardTemp() {
  if (g_pending_temp[0] == '\0') return;
  for (int i = 0; i < 3; ++i) ::sigaction(kCleanupSignals[i], &g_old_actions[i], nullptr);
  g_pending_temp[0] = '\0';
}

mode_t CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Expected<DownloadFile> DownloadFile::Open(const std::string& path) {
  auto direct = [&]() -> Expected<DownloadFile> {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return zori::unexpected(OsError("open", path, errno));
    return DownloadFile(path, std::move(fd));
  };

  std::string final_path = path;
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return direct();  // let open name the problem
  if (exists && !S_ISREG(st.st_mode)) return direct();
  if (!exists) {
    struct stat link {};
    // A dangling symbolic link: writing through it creates its target.
    if (::lstat(path.c_str(), &link) == 0) return direct();
  }
  if (exists) {
    // The old file must stay unless we could have overwritten it.
    if (!UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC)).valid()) {
      return zori::unexpected(OsError("open", path, errno));
    }
    // Replace the file a symbolic link points to, not the link.
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      final_path = resolved;
      std::free(resolved);
    }
  }

  std::string prefix = "." + BaseName(final_path).substr(0, 200) + ".zori-";
  auto temp = AtomicFile::Create(final_path, prefix, path);
  // A directory we may not write in can still hold a file we may write.
  if (!temp) return direct();

  // The mode and owner are best effort: the content matters more.
  if (exists) {
    (void)temp->SetMode(st.st_mode & 07777);
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      (void)!::fchown(temp->fd(), st.st_uid, st.st_gid);  // only root may give files away
    }
  } else {
    (void)temp->SetMode(0644 & ~CurrentUmask());
  }
  GuardTemp(temp->temp_path());
  return DownloadFile(path, std::move(*temp));
}

DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : path_(std::move(other.path_)),
      direct_(std::move(other.direct_)),
      temp_(std::exchange(other.temp_, std::nullopt)) {}

DownloadFile::~DownloadFile() {
  if (temp_) {
    temp_.reset();  // removes the temporary file before the signals stop guarding it
    UnguardTemp();
  }
}

Expected<void> DownloadFile::Write(std::string_view data) {
  if (!WriteAll(fd(), data)) return zori::unexpected(OsError("write", path_, errno));
  return {};
}

client::DirectTarget DownloadFile::Target() const {
  return {fd(), [path = path_](int err) { return OsError("write", path, err); }};
}

Expected<void> DownloadFile::Commit() {
  if (!temp_) {
    if (direct_.Close() != 0) return zori::unexpected(OsError("close", path_, errno));
    return {};
  }
  // No fsync: the rename guards against a failed transfer, which is the
  // failure that happens; forcing gigabytes to disk would double the wait.
  auto committed = temp_->Commit(AtomicFile::Sync::kNo);
  temp_.reset();
  UnguardTemp();
  return committed;
}

// ---- Content from the user ----

std::string ReadStdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// ---- Commit history ----

std::string FormatCommits(std::string_view body) {
  std::string out;
  for (const auto& commit : output::ParseJSONArray(body)) {
    std::string date = commit.GetString("date");
    if (date.size() > 10) date.resize(10);
    out += "  " + commit.GetString("sha") + "  " + date + "  " + commit.GetString("author") + "  " +
           commit.GetString("message") + "\n";
  }
  return out;
}

}  // namespace zori::commands
