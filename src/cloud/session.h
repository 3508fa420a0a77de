// The account session as the rest of the program sees it: who is signed in,
// signing in and out, restoring the stored session, and the ID token that
// authorises document requests. FirebaseSession implements it; tests use the
// fake in tests/support. Readers that only ask who is signed in (the event
// hub, the tray) hold it as const.
#pragma once

#include <string>
#include <utility>

#include "core/result.h"

namespace pelvu {

// What restoring the stored session came to.
struct RestoreResult {
  enum class Outcome {
    Restored,     // signed in from the stored refresh token
    NoSession,    // nothing stored, or the user signed in or out meanwhile
    Refused,      // the service refused the token (deleted when it is dead for good)
    Unreachable,  // no answer fit to judge the token: no route, refused, time-out, 408, 429, 5xx
  };
  Outcome outcome = Outcome::NoSession;
  std::string reason;  // why, for Refused and Unreachable

  RestoreResult() = default;
  RestoreResult(bool restored)  // NOLINT: plain fakes answer yes or no
      : outcome(restored ? Outcome::Restored : Outcome::NoSession) {}
  RestoreResult(Outcome o, std::string why) : outcome(o), reason(std::move(why)) {}
  explicit operator bool() const { return outcome == Outcome::Restored; }
  bool unreachable() const { return outcome == Outcome::Unreachable; }
};

class AccountSession {
 public:
  virtual ~AccountSession() = default;

  // Signs in from the stored refresh token. An unreachable service leaves the
  // token in place for a later try.
  virtual RestoreResult Restore() = 0;
  // Password sign-in. The account's refusals are account codes
  // (isAccountRefusal); no answer is Unreachable.
  virtual Result<void> SignIn(const std::string& email, const std::string& password) = 0;
  virtual void SignOut() = 0;
  virtual bool SignedIn() const = 0;
  // The signed-in account's user id; empty while signed out.
  virtual std::string Uid() const = 0;
  // The signed-in account's e-mail address, as far as the session knows it.
  virtual std::string Email() const = 0;

  // For the document client of this room: a valid ID token, renewed first
  // when it is missing or due; SignInRequired when nobody is signed in.
  virtual Result<std::string> token() = 0;
  // The document store refused this token before its time (401): the next
  // token() renews it. Nothing when the session holds another token by now.
  virtual void tokenRefused(const std::string& idToken) = 0;
};

}  // namespace pelvu
