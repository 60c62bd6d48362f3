#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"

namespace zori {

// A file replaced whole or not at all while its content streams in: the
// bytes go to a temporary file in the target's directory, and Commit()
// renames it over the target. Dropped without a successful Commit(), the
// temporary file is removed.
class AtomicFile {
 public:
  enum class Sync { kYes, kNo };

  // Creates the temporary file `<temp_prefix>XXXXXX` in the directory of
  // `target`, by default `.<name>.tmp-XXXXXX` so that nothing reading the
  // directory takes it for the file; its mode is 0600 until SetMode. Errors
  // after this one name the file as `name` (by default `target`).
  static Expected<AtomicFile> Create(const std::string& target, std::string_view temp_prefix = {},
                                     std::string name = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  // A failure here leaves the temporary file to the destructor.
  Expected<void> SetMode(unsigned mode);
  Expected<void> Write(std::string_view data);
  // Syncs the content to disk first with Sync::kYes, then closes the file
  // and renames it over the target. On failure the temporary file is gone.
  Expected<void> Commit(Sync sync);

  // The temporary file, for writers that move bytes into it themselves.
  int fd() const { return fd_.get(); }
  const std::string& temp_path() const { return temp_path_; }

 private:
  AtomicFile(std::string target, std::string name, std::string temp_path, int fd)
      : target_(std::move(target)),
        name_(std::move(name)),
        temp_path_(std::move(temp_path)),
        fd_(UniqueFd(fd)) {}

  std::string target_;
  std::string name_;       // for messages
  std::string temp_path_;  // empty once renamed or removed
  UniqueFd fd_;
};

// Writes `data` to `path` whole or not at all, through an AtomicFile that
// is synced before the rename. `mode` applies to a new file; an existing
// file keeps its own mode.
Expected<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                               std::string_view temp_prefix = {});

// The file that a write to `path` should replace so that a symbolic link
// at `path` (a dotfiles checkout, say) stays a link and shows the new
// content: the end of the chain of links that starts at `path`, each
// relative target taken from the directory of its link. `path` itself when
// it is no link; the named path when a link points at nothing, so that the
// write creates it. A chain that does not end is an error.
Expected<std::string> LinkTarget(const std::string& path);

}  // namespace zori
