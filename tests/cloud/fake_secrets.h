// An in-memory secret store for the account tests.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/secrets.h"

namespace pelvu::test {

// The methods share one lock, so several threads may use the store at once.
class FakeSecrets final : public SecretStore {
 public:
  Result<void> SetSecret(const std::string& name, const std::string& value) override {
    // An empty value is turned away, so an empty string from GetSecret means one thing only:
    // nothing is stored under that name.
    if (value.empty()) return Error{ErrorCode::Failed, "boş"};
    std::lock_guard lock(mu_);
    values_[name] = value;
    return {};
  }
  std::string GetSecret(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
  }
  void DeleteSecret(const std::string& name) override {
    std::lock_guard lock(mu_);
    values_.erase(name);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

}  // namespace pelvu::test
