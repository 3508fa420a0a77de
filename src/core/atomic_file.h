// Whole-file replacement that a crash can never leave half-written.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace pelvu {

// Writes data to target + ".tmp" beside it (created anew with mode 0600,
// flushed to disk), then renames it over target and flushes the folder. A
// crash leaves either the old file or the new one. On any failure the target
// is untouched and the temporary file removed.
Result<void> replaceFileAtomically(const std::filesystem::path& target, std::string_view data);

}  // namespace pelvu
