#include "cloud/firebase.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <utility>

#include "core/log.h"
#include "core/text.h"

namespace pelvu {
namespace {

using json = nlohmann::json;

// No answer, or one that is not the account service's verdict on the
// credentials (a time-out, an overload, a server fault, a captive portal).
const char* const kUnreachable = "Hesap hizmetine ulaşılamadı. Biraz sonra tekrar deneyin.";
const char* const kSignInFailed = "Giriş yapılamadı.";
const char* const kSignInRequired = "Giriş gerekli.";

struct Friendly {
  std::string_view code;
  const char* message;
};
constexpr Friendly kFriendly[] = {
    {"EMAIL_NOT_FOUND", "Bu e-posta ile kayıtlı hesap yok."},
    {"INVALID_PASSWORD", "Şifre hatalı."},
    {"INVALID_LOGIN_CREDENTIALS", "E-posta veya şifre hatalı."},
    {"USER_DISABLED", "Bu hesap devre dışı."},
    {"TOO_MANY_ATTEMPTS_TRY_LATER", "Çok fazla deneme. Biraz sonra tekrar deneyin."},
    {"TOKEN_EXPIRED", "Oturumun süresi doldu, tekrar giriş yapın."},
    {"INVALID_REFRESH_TOKEN", "Oturum geçersiz, tekrar giriş yapın."},
};

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A decimal integer as the services write lifetimes ("3600"); 0 for anything
// else, including a member that is not a string.
long long decimalOrZero(const json& obj, std::string_view key) {
  const std::optional<std::int64_t> n = parseInteger(str(obj, key));
  return n ? *n : 0;
}

json parseObject(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return json::object();
  return j;
}

// The first white-space-separated word of the error answer's message: the
// service's error code ("" when there is none).
std::string errorCode(std::string_view body) {
  std::string msg;
  json j = parseObject(body);
  if (auto it = j.find("error"); it != j.end() && it->is_object()) msg = str(*it, "message");
  std::size_t b = 0;
  while (b < msg.size() && isBlank(msg[b])) ++b;
  std::size_t e = b;
  while (e < msg.size() && !isBlank(msg[e])) ++e;
  return msg.substr(b, e - b);
}

// Codes with which the token service says the refresh token itself will
// never work again. Every other refusal (rate limits, time-outs, a proxy
// asking for credentials, a bad request of ours) leaves the token usable.
bool refreshTokenIsDead(int status, std::string_view body) {
  if (status != 400) return false;
  static constexpr std::string_view kDead[] = {
      "INVALID_REFRESH_TOKEN",
      "TOKEN_EXPIRED",
      "USER_DISABLED",
      "USER_NOT_FOUND",
  };
  const std::string code = errorCode(body);
  for (auto d : kDead) {
    if (code == d) return true;
  }
  return false;
}

}  // namespace

std::string firebaseErr(std::string_view body) {
  const std::string word = errorCode(body);
  if (!word.empty()) {
    for (const auto& f : kFriendly) {
      if (f.code == word) return f.message;
    }
  }
  return kSignInFailed;
}

std::string tail(std::string_view uid) {
  std::size_t pos = uid.size();
  for (int chars = 0; chars < 4 && pos > 0; ++chars) {
    --pos;
    // step over UTF-8 continuation bytes to the start of the character
    while (pos > 0 && (static_cast<unsigned char>(uid[pos]) & 0xC0) == 0x80) --pos;
  }
  return std::string(uid.substr(pos));
}

namespace {

// The "email" claim of an ID token (a JWT: header, payload and signature,
// each base64url without padding); empty when there is none or the token
// cannot be read. Only shown to the user, so the signature plays no part.
std::string emailClaim(std::string_view idToken) {
  const auto a = idToken.find('.');
  if (a == std::string_view::npos) return {};
  const auto b = idToken.find('.', a + 1);
  if (b == std::string_view::npos) return {};
  std::string text(idToken.substr(a + 1, b - a - 1));
  if (text.empty() || text.size() > 16384) return {};
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  const std::size_t pad = (4 - text.size() % 4) % 4;
  if (pad == 3) return {};
  text.append(pad, '=');
  std::string bytes(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  bytes.resize(static_cast<std::size_t>(n) - pad);
  const json claims = parseObject(bytes);
  std::string email = str(claims, "email");
  return isValidUtf8(email) && email.size() <= 320 ? email : std::string();
}

}  // namespace

FirebaseSession::FirebaseSession(HttpClient& http, SecretStore& secrets, Endpoints endpoints,
                                 const Clock& clock)
    : http_(http), secrets_(secrets), endpoints_(std::move(endpoints)), clock_(clock) {}

// ---- session ---------------------------------------------------------------

std::uint64_t FirebaseSession::currentEpoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

bool FirebaseSession::apply(const std::string& idToken, const std::string& refreshToken,
                            long long lifetime, const std::string& uid, std::uint64_t epoch,
                            std::uint64_t ticket, const std::string* email) {
  if (lifetime == 0) lifetime = 3600;
  std::lock_guard secretLock(secretMu_);
  {
    std::lock_guard lock(mu_);
    if (epoch != epoch_) return false;
    if (ticket != 0) {
      if (ticket != signInTicket_) return false;  // a later sign-in was started
      ++epoch_;  // a new session: answers asked for under the old one are dropped
      email_ = email != nullptr ? *email : std::string();
    } else if (std::string claimed = emailClaim(idToken); !claimed.empty()) {
      // A session restored from the stored token learns its address from the
      // renewed ID token.
      email_ = std::move(claimed);
    }
    idToken_ = idToken;
    uid_ = uid;
    expiresAt_ = clock_.now() + std::chrono::seconds(lifetime - 120);
  }
  if (!refreshToken.empty()) (void)secrets_.SetSecret(kRefreshTokenSecret, refreshToken);
  return true;
}

Result<void> FirebaseSession::SignIn(const std::string& email, const std::string& password) {
  std::uint64_t epoch = 0;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    epoch = epoch_;
    ticket = ++signInTicket_;
  }
  HttpRequest req;
  req.method = "POST";
  req.url = endpoints_.signInURL;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = dumpJson({{"email", email}, {"password", password}, {"returnSecureToken", true}});
  auto res = http_.Do(req);
  if (!res) return TransportError(kUnreachable);
  const HttpResponse& resp = res.value();
  // Only the service's refusal of the credentials is an Auth error: a caller
  // may count those, never an outage.
  if (resp.status == 408 || resp.status == 429 || resp.status >= 500) {
    return TransportError(kUnreachable);
  }
  if (resp.status != 200) return AuthError(firebaseErr(resp.body));

  const json j = parseObject(resp.body);
  const std::string idToken = str(j, "idToken");
  const std::string uid = str(j, "localId");
  // A 200 that is not the service's answer (a captive portal's page) must not
  // leave a half session behind.
  if (idToken.empty() || uid.empty()) return TransportError(kUnreachable);
  const std::string answeredEmail = str(j, "email");
  // Signed out, or signed in again, while the answer was on its way: the
  // user's later action wins.
  if (!apply(idToken, str(j, "refreshToken"), decimalOrZero(j, "expiresIn"), uid, epoch, ticket,
             &answeredEmail)) {
    return makeError(kSignInFailed);
  }
  logf("Giriş yapıldı (uid …{})", tail(uid));
  return {};
}

Result<void> FirebaseSession::refresh(const std::string& refreshToken, std::uint64_t epoch,
                                      RefreshFailure* failure) {
  RefreshFailure ignored;
  if (failure == nullptr) failure = &ignored;
  HttpRequest req;
  req.method = "POST";
  req.url = endpoints_.tokenURL;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "grant_type=refresh_token&refresh_token=" + escapeFormValue(refreshToken);
  auto res = http_.Do(req);
  if (!res) return res.error();
  const HttpResponse& resp = res.value();
  // A server failure (5xx), a time-out or a rate limit says nothing about the
  // refresh token: it is no refusal, so a restore keeps the stored token and
  // tries again later.
  if (resp.status == 408 || resp.status == 429 || resp.status >= 500) {
    return TransportError(fmt::format("hesap hizmeti HTTP {} yanıtı verdi", resp.status));
  }
  if (resp.status != 200) {
    failure->tokenRejected = refreshTokenIsDead(resp.status, resp.body);
    return AuthError(firebaseErr(resp.body));
  }

  const json j = parseObject(resp.body);
  const std::string idToken = str(j, "id_token");
  const std::string uid = str(j, "user_id");
  if (idToken.empty() || uid.empty()) return makeError("oturum yenileme yanıtı okunamadı");
  if (!apply(idToken, str(j, "refresh_token"), decimalOrZero(j, "expires_in"), uid, epoch, 0,
             nullptr)) {
    failure->superseded = true;
    return AuthError(kSignInRequired);
  }
  return {};
}

Result<std::string> FirebaseSession::token() {
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    if (!idToken_.empty() && clock_.now() < expiresAt_) return idToken_;
    epoch = epoch_;
  }
  // The generation is taken before the stored token is read: a sign-out in
  // between makes the answer stale instead of signing the user in again.
  const std::string rt = secrets_.GetSecret(kRefreshTokenSecret);
  if (rt.empty()) return AuthError(kSignInRequired);
  RefreshFailure failure;
  auto st = refresh(rt, epoch, &failure);
  if (!st && !failure.superseded) return st.error();
  std::lock_guard lock(mu_);
  // A refresh overtaken by a sign-in may still hand out that session's token.
  if (idToken_.empty() || (!st && !(clock_.now() < expiresAt_))) {
    return AuthError(kSignInRequired);
  }
  return idToken_;
}

RestoreResult FirebaseSession::Restore() {
  using Outcome = RestoreResult::Outcome;
  const std::uint64_t epoch = currentEpoch();
  const std::string rt = secrets_.GetSecret(kRefreshTokenSecret);
  if (rt.empty()) return {};
  RefreshFailure failure;
  auto st = refresh(rt, epoch, &failure);
  if (st) return true;
  if (failure.superseded) return {};  // the user signed in or out meanwhile
  if (!st.error().isAuth()) {
    // No answer to judge the token by: it stays for the next try.
    return {Outcome::Unreachable, st.error().text()};
  }
  logf("Oturum geri yüklenemedi: {}", st.error().text());
  // Only a token the service declared dead goes; a refusal of another kind
  // must not sign the user out for good. The token is deleted only when it is
  // still the one refused and no sign-in or sign-out came between.
  if (failure.tokenRejected) {
    std::lock_guard secretLock(secretMu_);
    if (currentEpoch() == epoch && secrets_.GetSecret(kRefreshTokenSecret) == rt) {
      secrets_.DeleteSecret(kRefreshTokenSecret);
    }
  }
  return {Outcome::Refused, st.error().text()};
}

void FirebaseSession::SignOut() {
  std::lock_guard secretLock(secretMu_);
  {
    std::lock_guard lock(mu_);
    ++epoch_;  // refreshes and sign-ins still on their way are dropped
    uid_.clear();
    email_.clear();
    idToken_.clear();
  }
  secrets_.DeleteSecret(kRefreshTokenSecret);
}

bool FirebaseSession::SignedIn() const {
  std::lock_guard lock(mu_);
  return !uid_.empty();
}

std::string FirebaseSession::UID() const {
  std::lock_guard lock(mu_);
  return uid_;
}

std::string FirebaseSession::Email() const {
  std::lock_guard lock(mu_);
  return email_;
}

void FirebaseSession::tokenRefused(const std::string& idToken) {
  std::lock_guard lock(mu_);
  if (idToken_ == idToken) expiresAt_ = SysTime{};
}

SysTime FirebaseSession::expiresAt() const {
  std::lock_guard lock(mu_);
  return expiresAt_;
}

}  // namespace pelvu
