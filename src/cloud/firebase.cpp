#include "cloud/firebase.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <utility>

#include "cloud/account_errors.h"
#include "core/log.h"
#include "core/text.h"

namespace pelvu {
namespace {

using json = nlohmann::json;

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
  const std::string code = accountAnswerWord(body);
  for (auto d : kDead) {
    if (code == d) return true;
  }
  return false;
}

// The identity service's refusal of credentials or of a refresh token: its
// code word names the reason.
Error refusal(const HttpResponse& resp) {
  const std::string word = accountAnswerWord(resp.body);
  return Error{accountAnswerCode(resp.body), word.empty() ? fmt::format("HTTP {}", resp.status)
                                                          : toValidUtf8(word.substr(0, 100))};
}

}  // namespace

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
  req.url = endpoints_.signInUrl;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = dumpJson({{"email", email}, {"password", password}, {"returnSecureToken", true}});
  auto res = http_.Do(req);
  if (!res) return Error{ErrorCode::Unreachable, res.error().detail};
  const HttpResponse& resp = res.value();
  // Only the service's refusal of the credentials is an account refusal: a
  // caller may count those, never an outage.
  if (resp.status == 408 || resp.status == 429 || resp.status >= 500) {
    return Error{ErrorCode::Unreachable,
                 fmt::format("hesap hizmeti HTTP {} yanıtı verdi", resp.status)};
  }
  if (resp.status != 200) return refusal(resp);

  const json j = parseObject(resp.body);
  const std::string idToken = str(j, "idToken");
  const std::string uid = str(j, "localId");
  // A 200 that is not the service's answer (a captive portal's page) must not
  // leave a half session behind.
  if (idToken.empty() || uid.empty()) {
    return Error{ErrorCode::Unreachable, "giriş yanıtı hesap hizmetinin yanıtı değil"};
  }
  const std::string answeredEmail = str(j, "email");
  // Signed out, or signed in again, while the answer was on its way: the
  // user's later action wins.
  if (!apply(idToken, str(j, "refreshToken"), decimalOrZero(j, "expiresIn"), uid, epoch, ticket,
             &answeredEmail)) {
    return Error{ErrorCode::Cancelled, "giriş, yanıtı gelmeden başka bir oturumla değişti"};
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
  req.url = endpoints_.tokenUrl;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "grant_type=refresh_token&refresh_token=" + escapeFormValue(refreshToken);
  auto res = http_.Do(req);
  if (!res) return res.error();
  const HttpResponse& resp = res.value();
  // A server failure (5xx), a time-out or a rate limit says nothing about the
  // refresh token: it is no refusal, so a restore keeps the stored token and
  // tries again later.
  if (resp.status == 408 || resp.status == 429 || resp.status >= 500) {
    return Error{ErrorCode::Unreachable,
                 fmt::format("hesap hizmeti HTTP {} yanıtı verdi", resp.status)};
  }
  if (resp.status != 200) {
    failure->tokenRejected = refreshTokenIsDead(resp.status, resp.body);
    return refusal(resp);
  }

  const json j = parseObject(resp.body);
  const std::string idToken = str(j, "id_token");
  const std::string uid = str(j, "user_id");
  if (idToken.empty() || uid.empty())
    return Error{ErrorCode::Failed, "oturum yenileme yanıtı okunamadı"};
  if (!apply(idToken, str(j, "refresh_token"), decimalOrZero(j, "expires_in"), uid, epoch, 0,
             nullptr)) {
    failure->superseded = true;
    return Error{ErrorCode::SignInRequired, "oturum yenilenirken değişti"};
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
  if (rt.empty()) return Error{ErrorCode::SignInRequired, "saklı oturum yok"};
  RefreshFailure failure;
  auto st = refresh(rt, epoch, &failure);
  if (!st && !failure.superseded) return st.error();
  std::lock_guard lock(mu_);
  // A refresh overtaken by a sign-in may still hand out that session's token.
  if (idToken_.empty() || (!st && !(clock_.now() < expiresAt_))) {
    return Error{ErrorCode::SignInRequired, "oturum yenilenemedi"};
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
  if (!isAccountRefusal(st.error().code)) {
    // No answer to judge the token by: it stays for the next try.
    return {Outcome::Unreachable, st.error().detail};
  }
  const std::string why = accountErrorText(st.error());
  logf("Oturum geri yüklenemedi: {}", why);
  // Only a token the service declared dead goes; a refusal of another kind
  // must not sign the user out for good. The token is deleted only when it is
  // still the one refused and no sign-in or sign-out came between.
  if (failure.tokenRejected) {
    std::lock_guard secretLock(secretMu_);
    if (currentEpoch() == epoch && secrets_.GetSecret(kRefreshTokenSecret) == rt) {
      secrets_.DeleteSecret(kRefreshTokenSecret);
    }
  }
  return {Outcome::Refused, why};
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

std::string FirebaseSession::Uid() const {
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
