// JSON text in and out without exceptions: a repair pass that keeps one bad
// value from spoiling a whole message, a nesting check, the parse, the dump.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace pelvu {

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

// A printer's message parsed without exceptions: text nested deeper than
// maxDepth is refused before the reader recurses into it, and bytes that are
// not UTF-8 become U+FFFD first (printers send names in other encodings now
// and then; one such name must not cost the whole message). A discarded
// value (is_discarded()) when refused or not JSON.
nlohmann::json parsePrinterJson(std::string_view text, int maxDepth);

// Parses JSON text without exceptions after repairJsonText; a discarded value
// (is_discarded()) on a syntax error.
nlohmann::json parseJson(std::string_view text, JsonNumbers numbers = JsonNumbers::AsWritten);

}  // namespace pelvu
