// Dynamic values: the string-keyed maps the program keeps for reports, job
// records, summaries and documents (nlohmann::json, with a time kind of its
// own), and the tolerant readers over them. Their JSON text and RFC 3339 times
// have headers of their own, included here for every reader of values.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/json_text.h"
#include "core/rfc3339.h"

namespace pelvu {

using Value = nlohmann::json;

// A point in time as a dynamic value. Stored as a binary value with its own
// subtype holding the nanoseconds since the Unix epoch, so no text or number
// can be mistaken for it.
Value makeTime(SysTime t);
bool isTime(const Value& v);
SysTime timeOf(const Value& v);  // the epoch when v is not a time

// Any dynamic value read as a number: integers, floats, and texts that hold a
// number (surrounding white space removed). The flag tells whether it was one.
std::pair<double, bool> num(const Value& v);

// Small readers that tolerate a missing member or one of another type.
std::string str(const Value& obj, std::string_view key);  // "" unless a string
// The member of an object; null when obj is no object or lacks it.
const Value& member(const Value& obj, std::string_view key);
// A value read through num; 0 when it is no number or not finite.
double numOr0(const Value& v);
// The same cut toward zero, for the two ways printers' integers are read:
// intOr0 gives 0 for a number beyond the 64-bit range, clampedInt the
// nearest end of the range (both 0 for what is no finite number).
std::int64_t intOr0(const Value& v);
std::int64_t clampedInt(double v);
inline std::int64_t clampedInt(const Value& v) { return clampedInt(numOr0(v)); }
// Bounds a value from outside where it comes in: every text (member names
// too) cut to maxText bytes at a character boundary, every object and list
// cut to its first maxMembers entries.
void capValue(Value& v, std::size_t maxText, std::size_t maxMembers);
bool boolv(const Value& obj, std::string_view key);  // false unless a boolean

}  // namespace pelvu
