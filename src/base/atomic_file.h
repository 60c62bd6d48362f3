#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zori {

// Writes `data` to `path` whole or not at all: into a temporary file in the
// same directory, synced, then renamed over `path`. `mode` applies to a new
// file; an existing file keeps its own mode. The temporary file is named
// `<temp_prefix>XXXXXX` in that directory, by default `.<name>.tmp-XXXXXX`,
// so that nothing reading the directory takes it for the file; it is
// removed again on every failure.
Expected<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                               std::string_view temp_prefix = {});

}  // namespace zori
