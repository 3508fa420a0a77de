// Document values: the dynamic maps the program keeps (nlohmann::json, with a
// time kind of its own) and their typed form in the document store's REST
// interface ({"stringValue": ...}, {"integerValue": "42"}, ...).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"

namespace pelvu {

using Value = nlohmann::json;

// A point in time as a dynamic value. Stored as a binary value with its own
// subtype holding the nanoseconds since the Unix epoch, so no text or number
// can be mistaken for it.
Value makeTime(SysTime t);
bool isTime(const Value& v);
SysTime timeOf(const Value& v);  // the epoch when v is not a time

// RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string formatRFC3339UTC(SysTime t);    // zone "Z"
std::string formatRFC3339Local(SysTime t);  // the local offset ("Z" when zero)
// Parses an RFC 3339 date-time with any offset; false when it is not one.
bool parseRFC3339(std::string_view text, SysTime& out);

// One plain value -> its one-member typed object.
nlohmann::json encodeValue(const Value& v);
// A map of plain values -> a map of typed objects.
nlohmann::json encodeFields(const Value& map);
// One typed object (raw JSON text or parsed) -> a plain value, or null.
Value decodeValue(std::string_view raw);
Value decodeValue(const nlohmann::json& typed);
// A "fields" object -> a map of plain values (an empty map for anything else).
Value decodeFields(const nlohmann::json& fields);

// Any dynamic value read as a number: integers, floats, and texts that hold a
// number (surrounding white space removed). The flag tells whether it was one.
std::pair<double, bool> num(const Value& v);

// Small readers that tolerate a missing member or one of another type.
std::string str(const Value& obj, std::string_view key);  // "" unless a string
// Bounds a value from outside where it comes in: every text (member names
// too) cut to maxText bytes at a character boundary, every object and list
// cut to its first maxMembers entries.
void capValue(Value& v, std::size_t maxText, std::size_t maxMembers);
bool boolv(const Value& obj, std::string_view key);  // false unless a boolean

// Serialises without ever throwing: invalid UTF-8 is replaced.
std::string dumpJson(const nlohmann::json& j, int indent = -1);

// Rewrites JSON text so that one bad value spoils only itself: bytes that are
// not UTF-8 become U+FFFD, an unpaired surrogate escape inside a string
// becomes \ufffd, and a number beyond the range of a double becomes null.
// Syntax errors stay syntax errors.
std::string repairJsonText(std::string_view text);

// How numbers are typed in documents. A number's document type follows its
// kind in the map, never its value: integers (signed or unsigned) are written
// as "integerValue", floats as "doubleValue" (an unsigned integer beyond the
// signed 64-bit range as the exact decimal "stringValue"). Counts the program
// makes itself are integers. Values taken from a printer's JSON message are
// measurements: read with JsonNumbers::Floats, every number is a float, so a
// field keeps one type in the account whether a message carried 50 or 50.5,
// and it compares alike with what the account gives back (integerValue
// decodes to a float as well).
enum class JsonNumbers { AsWritten, Floats };

// Whether no array or object in the JSON text is nested deeper than maxDepth
// (a cheap scan before parsing: the JSON reader recurses per level).
bool jsonNestingWithin(std::string_view text, int maxDepth);

// Parses JSON text without exceptions after repairJsonText; a discarded value
// (is_discarded()) on a syntax error.
Value parseJson(std::string_view text, JsonNumbers numbers = JsonNumbers::AsWritten);

}  // namespace pelvu
