/*
 * Turns a panel password into the text kept in the settings and checks a typed one against it.
 * HashPassword derives a key from a fresh salt and encodes both as one block; VerifyPassword
 * decodes the block, derives again with the same salt and compares the keys. The text carries
 * neither iteration count nor sizes, so changing those constants makes every stored password fail.
 * Nothing here keeps state between calls.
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
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 48 bytes need 64 + 1, and the
  // resize cuts the text back to 64.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  const Error invalid{ErrorCode::InvalidInput, "geçersiz base64"};
  if (text.size() % 4 != 0) return invalid;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding only in the last two places, and nothing but padding after it.
      if (i + 2 < text.size()) return invalid;
      ++pad;
      continue;
    }
    // The strictness has to come from here, as EVP_DecodeBlock itself skips white space at the
    // ends. "ab=c" fails because a letter follows padding.
    if (pad > 0 || !inAlphabet(c)) return invalid;
  }
  if (text.empty()) return std::string();
  std::string buf(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" yields 3, and taking off the two padding
  // places leaves the one real byte.
  if (n < 0 || static_cast<std::size_t>(n) < pad) return invalid;
  buf.resize(static_cast<std::size_t>(n) - pad);
  return buf;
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

Result<void> derivePasswordKey(std::string_view password, const unsigned char* salt,
                               std::size_t saltLen, unsigned char* out, std::size_t outLen) {
  // An empty password still has a valid (non-null) pointer.
  static const char empty = '\0';
  const char* p = password.empty() ? &empty : password.data();
  if (PKCS5_PBKDF2_HMAC(p, static_cast<int>(password.size()), salt, static_cast<int>(saltLen),
                        kPasswordIterations, EVP_sha256(), static_cast<int>(outLen), out) != 1) {
    return Error{ErrorCode::Failed, "PKCS5_PBKDF2_HMAC başarısız"};
  }
  return {};
}

Result<std::string> HashPassword(std::string_view password) {
  // Salt in bytes 0 to 15, key in 16 to 47, the layout VerifyPassword relies on.
  unsigned char raw[kPasswordSaltBytes + kPasswordKeyBytes];
  if (Result<void> st = secureRandom(raw, kPasswordSaltBytes); !st) return st.error();
  if (Result<void> st = derivePasswordKey(password, raw, kPasswordSaltBytes,
                                          raw + kPasswordSaltBytes, kPasswordKeyBytes);
      !st) {
    return st.error();
  }
  return base64Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  const Result<std::string> decoded = base64Decode(stored);
  if (!decoded) return false;
  const std::string& raw = decoded.value();
  // Keeps the reads below inside the buffer. An empty stored text decodes without error and is
  // refused here.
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
