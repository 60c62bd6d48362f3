#pragma once

// The data directory's life outside serving: a throw-away directory for
// --ephemeral, emptying it for --reset, and the whole state as one archive
// for --export and --import.
//
// The archive is a ustar file: first "zori-local-export.json" (format and
// version), then "platform.db" and every project's "database.sqlite", each
// a consistent copy taken with SQLite's online backup API (so a running
// server may go on writing), then every stored file (file contents,
// registry blobs, caught mail) under its path in the data directory.

#include <string>

#include "base/error.h"

namespace zori::local {

// A new directory of mode 0700 under $TMPDIR (or /tmp).
Expected<std::string> MakeEphemeralDir();
// Removes `path` and everything under it; errors are ignored.
void RemoveTree(const std::string& path);

// Whether `dir` holds nothing but the lock file.
Expected<bool> DataDirEmpty(const std::string& dir);

// Removes what zori-local keeps in `dir` (platform.db and its journal
// files, projects/, outbox/, tmp/, files left by an interrupted import or
// write) and nothing else. The caller holds the directory's lock.
Expected<void> ResetDataDir(const std::string& dir);

// Writes the archive of `dir` to `file` (created 0600 through a temporary
// file, replaced whole). Needs no lock: a server may be running on `dir`.
Expected<void> ExportDataDir(const std::string& dir, const std::string& file);

// Unpacks the archive `file` into `dir` (whose lock the caller holds). The
// whole archive is extracted into a staging directory inside `dir` and
// checked first, so a hostile archive (links, absolute paths, "..") or one
// cut short changes nothing in `dir`. Without `replace`, `dir` must be empty
// but for its lock; with it, zori-local's own entries of `dir` are swapped
// for the archive's (moved aside, the new ones moved in, the old ones then
// removed; put back if a rename fails) and nothing else is touched.
Expected<void> ImportDataDir(const std::string& file, const std::string& dir, bool replace);

}  // namespace zori::local
