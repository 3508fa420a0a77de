// Bambu Lab reports: decoding one MQTT payload safely and merging the
// printer's partial reports into one stored state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/docvalue.h"

namespace pelvu {

// Deepest nesting of objects and lists a report may have. Real reports nest
// about six levels; the JSON reader recurses per level, so deeper payloads
// are refused before they reach it.
inline constexpr int kMaxReportDepth = 64;

// The payload's "print" object, or none when the payload is not a JSON
// object, nests too deeply, or holds no "print" object.
std::optional<Value> reportPrint(std::string_view payload);

// Merges src into dst: objects merge member by member, recursively; every
// other value (lists and null included) replaces what dst held.
void deepMerge(Value& dst, const Value& src);
// The same, moving src's members instead of copying them. An object that
// already holds maxMembers members takes no new ones (those it has still
// change), so a printer that reports new names without end cannot grow it.
void deepMerge(Value& dst, Value&& src, std::size_t maxMembers = SIZE_MAX);

}  // namespace pelvu
