/*
 * Turns the body of an identity-service error into an ErrorCode, and an ErrorCode into the text a
 * user reads. The code word cut from the body is looked up in one constant table, the code in the
 * other. Both lookups have a fallback, so an unknown word or code still gives a result.
 */
#include "cloud/account_errors.h"

#include <nlohmann/json.hpp>

#include "core/docvalue.h"

namespace pelvu {
namespace {

struct Answer {
  std::string_view word;
  ErrorCode code;
};
constexpr Answer kAnswers[] = {
    {"EMAIL_NOT_FOUND", ErrorCode::EmailNotFound},
    {"INVALID_PASSWORD", ErrorCode::WrongPassword},
    {"INVALID_LOGIN_CREDENTIALS", ErrorCode::WrongCredentials},
    {"USER_DISABLED", ErrorCode::AccountDisabled},
    {"TOO_MANY_ATTEMPTS_TRY_LATER", ErrorCode::TooManyAttempts},
    {"TOKEN_EXPIRED", ErrorCode::SessionExpired},
    {"INVALID_REFRESH_TOKEN", ErrorCode::SessionInvalid},
};

struct Text {
  ErrorCode code;
  const char* text;
};
// SignInRefused has a row although no word in kAnswers maps to it, since it is the fallback of
// accountAnswerCode.
constexpr Text kTexts[] = {
    {ErrorCode::EmailNotFound, "Bu e-posta ile kayıtlı hesap yok."},
    {ErrorCode::WrongPassword, "Şifre hatalı."},
    {ErrorCode::WrongCredentials, "E-posta veya şifre hatalı."},
    {ErrorCode::AccountDisabled, "Bu hesap devre dışı."},
    {ErrorCode::TooManyAttempts, "Çok fazla deneme. Biraz sonra tekrar deneyin."},
    {ErrorCode::SessionExpired, "Oturumun süresi doldu, tekrar giriş yapın."},
    {ErrorCode::SessionInvalid, "Oturum geçersiz, tekrar giriş yapın."},
    {ErrorCode::SignInRefused, "Giriş yapılamadı."},
    {ErrorCode::SignInRequired, "Giriş gerekli."},
};

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string accountAnswerWord(std::string_view body) {
  // With exceptions turned off, a body that is not JSON gives a discarded value and so an empty
  // word.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  std::string msg;
  if (!j.is_discarded() && j.is_object()) {
    if (auto it = j.find("error"); it != j.end() && it->is_object()) msg = str(*it, "message");
  }
  std::size_t b = 0;
  while (b < msg.size() && isBlank(msg[b])) ++b;
  // For "USER_DISABLED : x" b is 0 and e ends at 13. An all-blank message leaves both at its size,
  // where substr yields an empty string.
  std::size_t e = b;
  while (e < msg.size() && !isBlank(msg[e])) ++e;
  return msg.substr(b, e - b);
}

ErrorCode accountAnswerCode(std::string_view body) {
  const std::string word = accountAnswerWord(body);
  if (!word.empty()) {
    for (const auto& a : kAnswers) {
      if (a.word == word) return a.code;
    }
  }
  return ErrorCode::SignInRefused;
}

std::string accountErrorText(const Error& e) {
  for (const auto& t : kTexts) {
    if (t.code == e.code) return t.text;
  }
  return e.detail;
}

}  // namespace pelvu
