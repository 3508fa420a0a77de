/*
 * Turns a password into a storable text and checks a password against such a text, with the base64
 * conversions this needs. Hashing draws a random salt, derives the key right behind it in the same
 * buffer and encodes the whole; verifying decodes the text, splits it at the same offset and
 * derives the key again from the stored salt. The text carries neither the iteration count nor the
 * sizes, so changing one of those constants makes every text stored before fail to verify.
 */
#include "panel/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

#include "core/settings.h"

namespace pelvu {

namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock ends its output with a NUL that its result does not count, hence the extra
  // byte, which the resize below drops: 48 bytes give 64 characters from a buffer of 65.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

bool base64Decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding only in the last two places, and nothing but padding after it.
      if (i + 2 < text.size()) return false;
      ++pad;
      continue;
    }
    if (pad > 0 || !inAlphabet(c)) return false;
  }
  // Empty text is the valid encoding of zero bytes, so it succeeds with out left empty.
  if (text.empty()) return true;
  std::string buf(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock counts the padding as decoded zero bytes: "TQ==" gives n = 3 with pad = 2, so
  // one real byte is kept.
  if (n < 0 || static_cast<std::size_t>(n) < pad) return false;
  buf.resize(static_cast<std::size_t>(n) - pad);
  out = std::move(buf);
  return true;
}

std::string base64UrlEncode(std::string_view bytes) {
  std::string s = base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

bool derivePasswordKey(std::string_view password, const unsigned char* salt, std::size_t saltLen,
                       unsigned char* out, std::size_t outLen) {
  // An empty password still has a valid (non-null) pointer.
  static const char empty = '\0';
  const char* p = password.empty() ? &empty : password.data();
  return PKCS5_PBKDF2_HMAC(p, static_cast<int>(password.size()), salt, static_cast<int>(saltLen),
                           kPasswordIterations, EVP_sha256(), static_cast<int>(outLen), out) == 1;
}

std::string HashPassword(std::string_view password) {
  unsigned char raw[kPasswordSaltBytes + kPasswordKeyBytes];
  if (!secureRandom(raw, kPasswordSaltBytes)) return {};
  // The salt is read from the front of raw while the key is written behind it, so the two ranges
  // do not overlap.
  if (!derivePasswordKey(password, raw, kPasswordSaltBytes, raw + kPasswordSaltBytes,
                         kPasswordKeyBytes)) {
    return {};
  }
  return base64Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  std::string raw;
  if (!base64Decode(stored, raw)) return false;
  if (raw.size() != kPasswordSaltBytes + kPasswordKeyBytes) return false;
  unsigned char key[kPasswordKeyBytes];
  if (!derivePasswordKey(password, reinterpret_cast<const unsigned char*>(raw.data()),
                         kPasswordSaltBytes, key, sizeof key)) {
    return false;
  }
  // Every byte is examined, whatever differs.
  return CRYPTO_memcmp(key, raw.data() + kPasswordSaltBytes, kPasswordKeyBytes) == 0;
}

}  // namespace pelvu
