// "pelvu setup-code": shows the one-time code that sets the first panel
// password, read from the settings of the data folder without writing
// anything (not even the folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/settings.h"

namespace pelvu {

// The line to print: the code itself, or why there is none. nullopt for
// settings that could not be read.
std::string setupCodeLine(const std::optional<SettingsValues>& settings);
// Prints the line for the data folder's settings to standard output; 0.
int runSetupCodeCommand();

}  // namespace pelvu
