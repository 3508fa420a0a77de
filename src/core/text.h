// Small text helpers shared across the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelvu {

// Removes Unicode white space the way the account's data is trimmed
// (ASCII white space, NBSP and the other common space characters).
std::string trimSpace(std::string_view s);
// Lower-cases ASCII and the Latin letters of the Latin-1 and Latin Extended-A
// blocks (enough for printer names in Turkish and the western languages).
std::string lowerText(std::string_view s);
// Joins texts with a separator.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace pelvu
