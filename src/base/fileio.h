#pragma once
// Whole-file reads and atomic whole-file replacement.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zv {

// "<op> <path>: <reason>" for an errno value, e.g. "open /x: permission denied".
Error pathError(std::string_view op, const std::string& path, int err);

// Reads the whole file.
Result<std::string> readWholeFile(const std::string& path);

// Replaces path with data so that a reader (or a crash) sees either the old file or the whole new
// one: a temporary file in the same directory is written, flushed to disk, given mode, then
// renamed over path. On failure the temporary file is removed and path is left as it was.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

}  // namespace zv
