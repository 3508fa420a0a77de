// Text helpers shared across the program: UTF-8 decoding, white space,
// lower-casing and numbers read from text. White space means the Unicode
// White_Space characters everywhere (ASCII blanks, NBSP, NEL, the spaces of
// U+2000..U+200A, the line and paragraph separators, U+202F, U+205F, U+3000).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelvu {

// ---- UTF-8 -----------------------------------------------------------------

// Length of the valid UTF-8 sequence that starts at s[i] (1 to 4), storing its
// code point in *cp when given; 0 for anything that is not valid UTF-8 (a bad
// lead or continuation byte, an overlong form, a surrogate, a value above
// U+10FFFF or a sequence cut short). Callers then take the one byte alone.
std::size_t utf8SeqLen(std::string_view s, std::size_t i, char32_t* cp = nullptr);
// Appends the UTF-8 form of a code point (U+FFFD for one that has none).
void appendUtf8(std::string& out, char32_t cp);
// Every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);
// Whether the whole text is valid UTF-8.
bool isValidUtf8(std::string_view s);
// At most maxBytes of s, cut at a character boundary (never inside a UTF-8
// sequence). For texts from outside, capped where they come in.
std::string capText(std::string_view s, std::size_t maxBytes);
// The cap of every text a printer sends (names, file names, codes).
constexpr std::size_t kPrinterTextLimit = 1024;

// ---- White space -----------------------------------------------------------

bool isSpace(char32_t cp);
inline bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Length of the white-space character that starts at p (n bytes available),
// or 0.
std::size_t spaceAt(const char* p, std::size_t n);
// Length of the white-space character that ends exactly at the end of s, or 0.
std::size_t spaceBefore(std::string_view s);
// Leading and trailing white space removed. The view refers into s.
std::string_view trimSpaceView(std::string_view s);
inline std::string trimSpace(std::string_view s) { return std::string(trimSpaceView(s)); }

// ---- Case ------------------------------------------------------------------

// Every letter replaced by its lower-case form (Unicode's simple case mapping,
// one code point for one, no locale: "İ" becomes "i", "Σ" "σ", "Ж" "ж").
// Bytes that are not valid UTF-8 are kept as they are, so two different texts
// never become equal through a replacement character.
std::string lowerText(std::string_view s);

// ---- Numbers ---------------------------------------------------------------

// A decimal number, the whole text and nothing else: optional sign, digits
// with an optional point and exponent, no white space. A value too small for
// a double reads as 0; one too large does not parse (and sets *tooLarge when
// given, telling it apart from a text that is no number).
bool parseDecimal(std::string_view s, double& out, bool* tooLarge = nullptr);
// The standard float reading: what parseDecimal reads, hexadecimal floats
// ("0x1.8p1") and the words NaN, Inf and Infinity in any letter case, each
// with an optional sign. The whole text and nothing else.
bool parseFloatText(std::string_view s, double& out);
// A decimal integer with an optional sign; no value on overflow.
std::optional<std::int64_t> parseInteger(std::string_view s);

// ---- Misc ------------------------------------------------------------------

// The last part of a slash-separated path ("" for a path ending in '/').
std::string_view baseName(std::string_view path);
// True when s holds a CR, an LF or a NUL: text that would end or cut one line
// of a line-based protocol (an HTTP header, an FTP command).
bool hasLineBreak(std::string_view s);

// Joins texts with a separator.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace pelvu
