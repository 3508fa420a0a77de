// Reading whole files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelvu {

// The whole content of a file as bytes; nothing when it cannot be opened or a
// read fails part-way (a half-read file is never taken for the whole one).
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace pelvu
