// The panel password is never stored: only a salted PBKDF2-HMAC-SHA-256 key,
// as the standard base64 text of 16 salt bytes followed by 32 key bytes.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace pelvu {

inline constexpr int kPasswordIterations = 300'000;
inline constexpr std::size_t kPasswordSaltBytes = 16;
inline constexpr std::size_t kPasswordKeyBytes = 32;

// A fresh salt and the derived key, encoded (always 64 characters). Failed
// only when no secure random bytes or no key could be had.
Result<std::string> HashPassword(std::string_view password);
// True only when stored decodes to exactly 48 bytes and the key derived from
// password with its salt equals its key; every byte is compared.
bool VerifyPassword(std::string_view password, std::string_view stored);

// PBKDF2-HMAC-SHA-256 with the panel's iteration count.
Result<void> derivePasswordKey(std::string_view password, const unsigned char* salt,
                               std::size_t saltLen, unsigned char* out, std::size_t outLen);

// Standard base64 (RFC 4648, "+" "/", "=" padding), strict: a length that is
// not a multiple of four, a character outside the alphabet or misplaced
// padding is InvalidInput.
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);
// URL-safe base64 without padding.
std::string base64UrlEncode(std::string_view bytes);

}  // namespace pelvu
