// Errors as values: every operation that can fail across a module boundary
// returns Result<T> (or Result<void>) instead of throwing.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace pelvu {

struct Error {
  enum class Kind {
    Generic,    // any failure with a technical message
    Auth,       // an account failure whose message is fit to show the user (Turkish)
    Transport,  // no connection, time-out, TLS failure
    Refused,    // refused for good: the same request would be refused again
  };
  Kind kind = Kind::Generic;
  std::string message;

  const std::string& text() const { return message; }
  bool isAuth() const { return kind == Kind::Auth; }
  bool refused() const { return kind == Kind::Refused; }
};

inline Error makeError(std::string msg) { return Error{Error::Kind::Generic, std::move(msg)}; }
inline Error AuthError(std::string msg) { return Error{Error::Kind::Auth, std::move(msg)}; }
inline Error TransportError(std::string msg) {
  return Error{Error::Kind::Transport, std::move(msg)};
}
inline Error RefusedError(std::string msg) { return Error{Error::Kind::Refused, std::move(msg)}; }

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
