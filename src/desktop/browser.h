// Opening a URL with the desktop's default handler.
#pragma once

#include <filesystem>
#include <string>

namespace pelvu {

// Returns at once; never fails the caller (a missing opener is ignored).
void openBrowser(const std::string& url);
// Opens a folder in the desktop's file manager; returns at once, ignores
// failures.
void openFolder(const std::filesystem::path& folder);

}  // namespace pelvu
