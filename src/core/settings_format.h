// The settings file's two directions, kept apart from the record itself:
// the reader follows the stored file's quirks (the rules of Go's
// encoding/json for a flat record), the writer writes it the same way back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace pelvu {

// Decodes the file's content into s. Invalid JSON leaves s untouched; a
// member of the wrong type leaves only its own field untouched. False when
// the text as a whole did not read.
bool decodeSettings(std::string_view text, SettingsValues& s);

// The serialised record, or nothing when a number cannot be written in JSON.
std::optional<std::string> encodeSettings(const SettingsValues& v);

}  // namespace pelvu
