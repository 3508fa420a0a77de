// Errors as values: every operation that can fail across a module boundary
// returns Result<T> (or Result<void>) instead of throwing.
//
// An Error is a code that callers branch on and a technical detail for the
// log. The text a user reads is composed from the code at the edge that
// shows it (the panel's answers, a printer's problem, a log line), never
// below it.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace pelvu {

enum class ErrorCode {
  Failed,        // a failure no caller tells apart from others; the detail says what
  Unreachable,   // no connection, or no answer fit to judge by: worth another try later
  TimedOut,      // no answer within the deadline
  Cancelled,     // given up on our side: a stop, a cancelled fetch, a session that moved on
  Refused,       // refused for good: the same request would be refused again
  TooLarge,      // more bytes than the bound allows
  InvalidInput,  // a request or a value the operation does not take
  NotFound,      // the thing asked for is not there
  InUse,         // another program holds it: the address, the port, the lock
  Busy,          // no room for it now (a full queue): worth another try soon

  // The account's answers to a sign-in or a session renewal.
  SignInRequired,    // no session, or its renewal was refused
  SignInRefused,     // refused without a more specific reason
  EmailNotFound,     // no account with this address
  WrongPassword,     // the password does not match
  WrongCredentials,  // address or password wrong, the service does not say which
  AccountDisabled,   // the account is switched off
  TooManyAttempts,   // rate limited
  SessionExpired,    // the refresh token expired
  SessionInvalid,    // the refresh token is not (any longer) valid

  // A printer's answers.
  CertificateRefused,  // its TLS certificate is not the one trusted
  LoginRefused,        // it refused the access code
};

// The account refused the credentials or the session: the user has to sign
// in (again). An outage is never one of these.
constexpr bool isAccountRefusal(ErrorCode c) {
  switch (c) {
    case ErrorCode::SignInRequired:
    case ErrorCode::SignInRefused:
    case ErrorCode::EmailNotFound:
    case ErrorCode::WrongPassword:
    case ErrorCode::WrongCredentials:
    case ErrorCode::AccountDisabled:
    case ErrorCode::TooManyAttempts:
    case ErrorCode::SessionExpired:
    case ErrorCode::SessionInvalid:
      return true;
    default:
      return false;
  }
}

struct Error {
  ErrorCode code = ErrorCode::Failed;
  std::string detail;  // what failed and why, in the words of the log
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

}  // namespace pelvu
