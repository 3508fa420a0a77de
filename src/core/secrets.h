// Named text secrets kept across restarts (the account's refresh token).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pelvu {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Stores or replaces a secret. An empty value is refused with "boş".
  virtual Result<void> SetSecret(const std::string& name, const std::string& value) = 0;
  // The stored value, or "" when there is none or it cannot be read.
  virtual std::string GetSecret(const std::string& name) = 0;
  // Removes the secret; reports nothing.
  virtual void DeleteSecret(const std::string& name) = 0;
};

// A secret name is one plain file name: not empty, not "." or "..", and free
// of "/", "\\" and NUL. Every store refuses other names.
inline bool isValidSecretName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The platform's store: the Windows Credential Manager on Windows, files under
// dataDir/secrets elsewhere.
std::unique_ptr<SecretStore> NewSecretStore(const std::filesystem::path& dataDir);

}  // namespace pelvu
