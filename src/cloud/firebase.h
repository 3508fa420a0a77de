// The account session (password sign-in, token refresh and restore from the
// stored refresh token), and the account client that pairs it with the
// document-store client using its ID token.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "cloud/endpoints.h"
#include "cloud/firestore.h"
#include "cloud/http_client.h"
#include "cloud/session.h"
#include "core/clock.h"
#include "core/secrets.h"

namespace pelvu {

// Name of the refresh token in the secret store.
inline constexpr const char* kRefreshTokenSecret = "firebase_refresh_token";

// The last four characters (not bytes) of a user id, the whole id when shorter.
std::string tail(std::string_view uid);

class FirebaseSession : public AccountSession {
 public:
  FirebaseSession(HttpClient& http, SecretStore& secrets, Endpoints endpoints,
                  const Clock& clock = SystemClock::instance());
  FirebaseSession(const FirebaseSession&) = delete;
  FirebaseSession& operator=(const FirebaseSession&) = delete;

  RestoreResult Restore() override;
  Result<void> SignIn(const std::string& email, const std::string& password) override;
  void SignOut() override;
  bool SignedIn() const override;
  std::string Uid() const override;
  std::string Email() const override;

  // A valid ID token, refreshed first when it is missing or due.
  Result<std::string> token() override;
  // Treats the token as expired when it is still the current one.
  void tokenRefused(const std::string& idToken) override;
  // When the current ID token is treated as expired.
  SysTime expiresAt() const;

 private:
  // Why a refresh failed, beyond its error: whether the service said the
  // refresh token itself is no good (revoked, expired, account gone), as
  // opposed to a busy or unreachable service.
  struct RefreshFailure {
    bool tokenRejected = false;
    bool superseded = false;  // answered, but the session moved on meanwhile
  };
  // One token refresh for the session generation `epoch`; its answer is
  // applied only while that generation is still the current one.
  Result<void> refresh(const std::string& refreshToken, std::uint64_t epoch,
                       RefreshFailure* failure = nullptr);
  // Sets the session and stores the refresh token, unless the generation
  // moved on meanwhile (a sign-out or another sign-in). False when dropped.
  // A sign-in passes its ticket and the e-mail address; a refresh passes 0
  // and nullptr.
  bool apply(const std::string& idToken, const std::string& refreshToken, long long lifetime,
             const std::string& uid, std::uint64_t epoch, std::uint64_t ticket,
             const std::string* email);
  std::uint64_t currentEpoch() const;

  HttpClient& http_;
  SecretStore& secrets_;
  const Endpoints endpoints_;
  const Clock& clock_;

  // Serialises the secret-store writes with the session changes they belong
  // to, so a late refresh can never store a token after a sign-out deleted
  // it. Taken before mu_; held across the secret-store call only (a local
  // file or the credential manager), never across a network request.
  std::mutex secretMu_;
  mutable std::mutex mu_;  // guards the fields below; never held across I/O
  std::string uid_;
  std::string email_;
  std::string idToken_;
  SysTime expiresAt_{};
  // The session generation: a sign-out and every successful sign-in start a
  // new one. An answer that was asked for under an older one is dropped.
  std::uint64_t epoch_ = 0;
  // Each sign-in attempt takes the next ticket; only the latest one may apply.
  std::uint64_t signInTicket_ = 0;
};

// The account client: one session and the document-store client that takes
// its tokens from it, over one HTTP client. Callers are handed the side they
// need (AccountSession or DocumentStore).
class Firebase final : public FirebaseSession, public FirestoreClient {
 public:
  Firebase(HttpClient& http, SecretStore& secrets, const Endpoints& endpoints,
           const Clock& clock = SystemClock::instance())
      : FirebaseSession(http, secrets, endpoints, clock),
        FirestoreClient(http, endpoints.fsBase, static_cast<FirebaseSession&>(*this)) {}
};

}  // namespace pelvu
