#pragma once

// What the commands that move whole files share: a progress line for the
// terminal, and downloads that never leave a half-written file where a
// good one was.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "client/http.h"

namespace zori::commands {

// ---- Progress on the terminal ----

// One line on a terminal, redrawn in place: bytes moved, the percentage
// when the size is known, and the rate. Finish() clears it so whatever is
// printed next starts on a clean line.
class ProgressDisplay {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Writes to `fd` whatever it is; callers decide whether it should show.
  ProgressDisplay(int fd, std::string label, Clock clock = nullptr);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void Update(uint64_t done, uint64_t total);
  void Finish();

  // The text of the line for a state, without the carriage return.
  static std::string Line(std::string_view label, uint64_t done, uint64_t total, double seconds);

 private:
  void Draw(uint64_t done, uint64_t total);

  int fd_;
  std::string label_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  bool drawn_ = false;
  bool finished_ = false;
  size_t width_ = 0;  // of the longest line drawn, to blank it out
};

// Progress for a transfer: a display on standard error when standard
// error is a terminal, else nothing at all (a null pointer). Standard
// output never carries progress.
std::unique_ptr<ProgressDisplay> StderrProgress(std::string label);

// The display's update as a transfer callback; empty for no display.
client::ProgressFn ProgressCallback(ProgressDisplay* display);

// ---- Downloads ----

// Where a download goes when it names a file. A regular file (or a new
// one) is written under a temporary name beside it and renamed over it
// only by Commit, so a failed transfer leaves the old content as it was.
// A target that exists and is not a regular file (a device like /dev/null,
// a named pipe) cannot be replaced that way and is written directly.
class DownloadFile {
 public:
  static Expected<DownloadFile> Open(const std::string& path);

  DownloadFile(DownloadFile&& other) noexcept;
  DownloadFile& operator=(DownloadFile&&) = delete;
  DownloadFile(const DownloadFile&) = delete;
  ~DownloadFile();  // without Commit: the temporary file is removed

  Expected<void> Write(std::string_view data);
  // Closes the file and puts it in place.
  Expected<void> Commit();

  bool direct() const { return !temp_; }
  // The file for a transfer that moves bytes into it itself, after and in
  // order with what went through Write.
  client::DirectTarget Target() const;

 private:
  DownloadFile(std::string path, UniqueFd direct)
      : path_(std::move(path)), direct_(std::move(direct)) {}
  DownloadFile(std::string path, AtomicFile temp)
      : path_(std::move(path)), temp_(std::move(temp)) {}
  int fd() const { return temp_ ? temp_->fd() : direct_.get(); }

  std::string path_;                // as the user typed it, for messages
  UniqueFd direct_;                 // the file itself, when writing directly
  std::optional<AtomicFile> temp_;  // else what replaces it (symbolic links followed)
};

// ---- Content from the user ----

// Standard input read to its end. A read error ends the text early and is
// not reported: what was read is the content.
std::string ReadStdin();

// ---- Commit history ----

// The lines `file log` and `repo log` print for a commits answer:
// "  sha  date  author  message" with the date cut to its first 10 bytes.
std::string FormatCommits(std::string_view body);

}  // namespace zori::commands
