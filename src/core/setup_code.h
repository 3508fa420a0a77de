// The one-time code that sets the first panel password of a network panel:
// ten characters from an alphabet without look-alikes (no 0/O, 1/I/L), drawn
// without bias from secure random bytes. newSetupCode is declared with the
// settings, which make one when a network panel has neither code nor password.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelvu {

inline constexpr std::string_view kSetupCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr std::size_t kSetupCodeLength = 10;

// The code the bytes give, in order, skipping bytes that would bias the
// choice; empty when they do not give ten characters.
std::string setupCodeFromBytes(std::string_view bytes);
// A code of the current form (an older one is replaced at start).
bool wellFormedSetupCode(std::string_view code);

}  // namespace pelvu
