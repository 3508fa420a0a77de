// The settings file's two directions, kept apart from the record itself:
// the reader follows the stored file's quirks (the rules of Go's
// encoding/json for a flat record), the writer writes it the same way back.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/settings.h"

namespace pelvu {

// The file's content over base: a member of the wrong type leaves only its
// own field as base has it. InvalidInput when the text as a whole does not
// read.
Result<SettingsValues> decodeSettings(std::string_view text, SettingsValues base = {});

// The serialised record; InvalidInput when a number cannot be written in JSON.
Result<std::string> encodeSettings(const SettingsValues& v);

}  // namespace pelvu
