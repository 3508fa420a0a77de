// The account session (password sign-in, token refresh and restore from the
// stored refresh token) and the document-store client that uses its ID token.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/account.h"
#include "cloud/endpoints.h"
#include "cloud/http_client.h"
#include "core/clock.h"
#include "core/secrets.h"

namespace pelvu {

// Name of the refresh token in the secret store.
inline constexpr const char* kRefreshTokenSecret = "firebase_refresh_token";

// The Turkish message for an identity-service error answer ("error" ->
// "message"; its first word is the code).
std::string firebaseErr(std::string_view body);

// The last four characters (not bytes) of a user id, the whole id when shorter.
std::string tail(std::string_view uid);

// fsBase + "/" + every segment escaped as one path segment. Refuses empty and
// dot segments.
Result<std::string> docURL(const std::string& fsBase, const DocPath& path);

class Firebase final : public Account {
 public:
  Firebase(HttpClient& http, SecretStore& secrets, Endpoints endpoints,
           const Clock& clock = SystemClock::instance());
  Firebase(const Firebase&) = delete;
  Firebase& operator=(const Firebase&) = delete;

  bool Restore() override;
  Result<void> SignIn(const std::string& email, const std::string& password) override;
  void SignOut() override;
  bool SignedIn() const override;
  std::string UID() const override;
  std::string Email() const override;

  Result<std::vector<Value>> ListDocuments(const DocPath& collection) override;
  Result<void> CreateDocument(const DocPath& collection, const Value& fields) override;
  Result<void> SetDocument(const DocPath& path, const Value& fields) override;

  // A valid ID token, refreshed first when it is missing or due.
  Result<std::string> token();
  // When the current ID token is treated as expired.
  SysTime expiresAt() const;

 private:
  Result<void> refresh(const std::string& refreshToken);
  void apply(const std::string& idToken, const std::string& refreshToken, long long lifetime,
             const std::string& uid);
  // The one place document requests are made: token, headers, send. Status
  // codes are judged by the callers.
  Result<HttpResponse> doRequest(const std::string& method, const std::string& url,
                                 const std::optional<std::string>& body);

  HttpClient& http_;
  SecretStore& secrets_;
  const Endpoints endpoints_;
  const Clock& clock_;

  mutable std::mutex mu_;  // guards the four fields below; never held across I/O
  std::string uid_;
  std::string email_;
  std::string idToken_;
  SysTime expiresAt_{};
};

}  // namespace pelvu
