// The account's failures: the code of an identity-service refusal, and the
// text each account failure is shown with (the panel's answers, the log).
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace pelvu {

// The first white-space-separated word of an identity-service error
// answer's "error" -> "message": the service's code word ("" when none).
std::string accountAnswerWord(std::string_view body);

// The code of an identity-service error answer: its "error" -> "message"
// begins with the service's code word. SignInRefused for any other answer.
ErrorCode accountAnswerCode(std::string_view body);

// The text a user reads for an account failure; the technical detail for
// failures that are not the account's verdict (no answer, a store error).
std::string accountErrorText(const Error& e);

// What the user reads when the account could not be reached.
inline constexpr std::string_view kAccountUnreachableText =
    "Hesap hizmetine ulaşılamadı. Biraz sonra tekrar deneyin.";

}  // namespace pelvu
