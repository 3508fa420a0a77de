// Whole-file replacement that a crash can never leave half-written.
#pragma once

#include <filesystem>
#include <string_view>

namespace pelvu {

// Writes data to target + ".tmp" beside it (created anew with mode 0600,
// flushed to disk), then renames it over target and flushes the folder. A
// crash leaves either the old file or the new one. False on any failure; the
// target is then untouched and the temporary file removed.
bool replaceFileAtomically(const std::filesystem::path& target, std::string_view data);

}  // namespace pelvu
