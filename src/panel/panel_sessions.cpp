// Panel sessions and failure counts, and the routes that sign in and out:
// the account's sign-in and sign-out, the panel password's log-in, log-out,
// first setup with the setup code, and change.
#include <openssl/crypto.h>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>

#include "cloud/account_errors.h"
#include "core/log.h"
#include "core/text.h"
#include "panel/panel_api.h"
#include "panel/panel_reply.h"
#include "panel/password.h"

namespace pelvu {

namespace http = boost::beast::http;
using namespace panel_reply;

namespace {

// The five minutes are part of the text, while rateLimited works from limits_.failureWindow; a
// change to the window needs this text changed as well.
constexpr std::string_view kTooMany = "Çok fazla deneme. 5 dakika bekleyin.";
constexpr std::string_view kCodeVoid =
    "Kurulum kodu çok fazla hatalı deneme nedeniyle geçersiz. Yeni kod için Pelvü'yü yeniden "
    "başlatın.";
constexpr const char* kShared = "*";  // the count of addresses beyond the table

// Equal length and equal bytes, every byte examined.
bool sameCode(std::string_view got, std::string_view want) {
  // An empty stored code matches nothing, or a request without a code would equal it. The lengths
  // must agree before the compare, which reads want.size() bytes from both.
  if (want.empty() || got.size() != want.size()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// Setup codes are shown in capitals; one typed in small letters is the same.
std::string upperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

// The Set-Cookie value that ends the session cookie in the browser.
constexpr std::string_view kClearedCookie =
    "pelvu_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";

}  // namespace

// Counts the bytes that do not continue a UTF-8 character, those outside 10xxxxxx. "şifre" is six
// bytes and counts as five, so a password's minimum length means characters, not bytes. Malformed
// UTF-8 is counted the same way, not refused.
std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The key under which an address's failures are counted. An IPv6 client can usually pick any
// address within its /64, so the last eight of the sixteen bytes are zeroed and the whole network
// shares one count.
std::string addressKey(std::string_view ip) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(ip), ec);
  // Text that is no address becomes its own key, so its failures are still counted.
  if (ec) return std::string(ip);
  if (a.is_v4()) return a.to_string();
  const auto v6 = a.to_v6();
  // Must come before the zeroing: a mapped address carries its IPv4 part in the last four bytes,
  // so all such clients would otherwise fall into one /64 and share a count.
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  auto bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// Finds the failure list for ip, adding one only when create is set; otherwise nullptr means no
// failures are known. The caller holds mu_ and uses the pointer only while holding it, since a
// later call may erase the entry.
std::deque<SteadyTime>* PanelApi::failuresLocked(const std::string& ip, SteadyTime now,
                                                 bool create) {
  const std::string key = addressKey(ip);
  auto it = attempts_.find(key);
  if (it != attempts_.end()) return &it->second;
  if (attempts_.size() >= limits_.failureTable) {
    // Addresses whose failures have all aged out are forgotten first.
    for (auto i = attempts_.begin(); i != attempts_.end();) {
      // Failures are appended in time order, so when the newest has aged out all have. Empty lists
      // are left behind by rateLimited, which removes old times but keeps the entry.
      if (i->second.empty() || now - i->second.back() >= limits_.failureWindow) {
        i = attempts_.erase(i);
      } else {
        ++i;
      }
    }
  }
  if (attempts_.size() >= limits_.failureTable) {
    // Still full: every new address shares one count, so a flood of
    // addresses neither grows the table nor pushes out the counts kept.
    if (create) return &attempts_[kShared];
    // A check has to look at the shared count too, because fail puts the failures of a new address
    // there while the table is full.
    auto shared = attempts_.find(kShared);
    return shared == attempts_.end() ? nullptr : &shared->second;
  }
  return create ? &attempts_[key] : nullptr;
}

// Only asks; the attempt itself is counted by fail once it has gone wrong. Both take mu_
// themselves, so neither may be called with it held.
bool PanelApi::rateLimited(const std::string& ip) {
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_.now();
  auto* list = failuresLocked(ip, now, false);
  if (list == nullptr) return false;
  while (!list->empty() && now - list->front() >= limits_.failureWindow) list->pop_front();
  // With a limit of 5, five failures inside the window refuse the sixth attempt until the oldest
  // has aged out. The routes here do not call fail for an attempt refused this way, so trying on
  // does not prolong the wait.
  return list->size() >= limits_.failureLimit;
}

void PanelApi::fail(const std::string& ip) {
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_.now();
  // With create set the list is never null: it is the address's own or, when the table is full,
  // the shared one.
  auto* list = failuresLocked(ip, now, true);
  list->push_back(now);
  // Only the last failureLimit matter for the verdict.
  while (list->size() > limits_.failureLimit) list->pop_front();
}

// Opens a session and returns the whole Set-Cookie value, not the bare token. Returns "" when no
// random bytes could be had; no session exists then, and the caller must check for that.
std::string PanelApi::newSession() {
  unsigned char raw[32];
  if (!secureRandom(raw, sizeof raw)) return {};
  // The 32 bytes give 43 characters, all of them allowed in a cookie value without quoting.
  std::string token = base64UrlEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  {
    std::lock_guard lock(mu_);
    const SteadyTime now = clock_.now();
    // Expired sessions are swept whenever a new one opens, which keeps the table from growing with
    // every past sign-in.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      it = now < it->second ? std::next(it) : sessions_.erase(it);
    }
    sessions_[token] = now + limits_.sessionLifetime;
  }
  // Max-Age is read in seconds, so sessionLifetime must be a duration in seconds: twelve hours
  // gives 43200. Browser and table then let the session end together.
  return std::string(kSessionCookie) + "=" + token +
         "; Path=/; Max-Age=" + std::to_string(limits_.sessionLifetime.count()) +
         "; HttpOnly; SameSite=Strict";
}

// Includes expired sessions that have not been swept yet.
std::size_t PanelApi::sessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::size_t PanelApi::trackedAddresses() const {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

PanelReply PanelApi::accountLogin(const PanelRequest& req, const std::string& ip) {
  if (rateLimited(ip)) return errorReply(req, http::status::too_many_requests, kTooMany);
  const Value body = readBody(req);
  // Only the e-mail is trimmed; spaces at the ends of a password may belong to it.
  const std::string email = trimSpace(str(body, "email"));
  const std::string password = str(body, "password");
  if (email.empty() || password.empty()) {
    return errorReply(req, http::status::bad_request, "E-posta ve şifre gerekli.");
  }
  Result<void> st = backend_.SignIn(email, password);
  forgetStatus();
  if (st) return okReply(req);
  // Only the account's refusal of the credentials counts; an outage does not.
  if (isAccountRefusal(st.error().code)) {
    fail(ip);
    return errorReply(req, http::status::unauthorized, accountErrorText(st.error()));
  }
  // An unreachable account service answers 502 and leaves the failure count alone, so an outage
  // cannot lock out a user whose password is right.
  if (st.error().code == ErrorCode::Unreachable) {
    return errorReply(req, http::status::bad_gateway, kAccountUnreachableText);
  }
  return errorReply(req, http::status::internal_server_error, "Giriş yapılamadı.");
}

PanelReply PanelApi::trustPrinter(const PanelRequest& req) {
  const Value body = readBody(req);
  const auto it = body.find("serial");
  if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
    return errorReply(req, http::status::bad_request, "Seri numarası gerekli");
  }
  const auto confirm = body.find("confirm");
  // A missing confirm, or one that is not a string, is passed on as "". If the certificate needs
  // confirming, the 409 below tells the page to have the serial typed in.
  const std::string typed =
      confirm != body.end() && confirm->is_string() ? confirm->get<std::string>() : std::string();
  switch (backend_.TrustPrinter(it->get<std::string>(), typed)) {
    case TrustAnswer::Trusted:
      break;
    case TrustAnswer::NoPrinter:
      return errorReply(req, http::status::not_found, "Bu seri numarasıyla izlenen yazıcı yok");
    case TrustAnswer::ConfirmNeeded:
      return errorReply(req, http::status::conflict,
                        "Bu sertifika yazıcının sertifikası değil: güvenmek için yazıcının seri "
                        "numarasını kendiniz yazın");
  }
  forgetStatus();
  return okReply(req);
}

// Ends the account's sign-in only; the panel session and its cookie stay as they are.
PanelReply PanelApi::accountLogout(const PanelRequest& req) {
  backend_.SignOut();
  forgetStatus();
  return okReply(req);
}

// The cheap checks before the slow key derivation. A reply means the request is settled; nullopt
// means panelLogin goes on to verify the password.
std::optional<PanelReply> PanelApi::loginChecks(const PanelRequest& req, const std::string& ip) {
  if (rateLimited(ip)) return errorReply(req, http::status::too_many_requests, kTooMany);
  if (backend_.ReadSettings().panelPasswordHash.empty()) {
    // With no password set, an attempt is counted and answered exactly like a wrong password.
    fail(ip);
    return errorReply(req, http::status::unauthorized, "Panel şifresi hatalı.");
  }
  return std::nullopt;
}

PanelReply PanelApi::panelLogin(const PanelRequest& req, const std::string& ip) {
  if (auto early = loginChecks(req, ip)) return std::move(*early);
  const std::string password = str(readBody(req), "password");
  // Read afresh, as the settings may have changed since loginChecks. A success does not clear the
  // address's earlier failures; they leave the count by age.
  const std::string stored = backend_.ReadSettings().panelPasswordHash;
  if (!stored.empty() && VerifyPassword(password, stored)) {
    PanelReply r = okReply(req);
    const std::string cookie = newSession();
    if (cookie.empty()) {
      return errorReply(req, http::status::internal_server_error, "Oturum açılamadı.");
    }
    r.set(http::field::set_cookie, cookie);
    return r;
  }
  fail(ip);
  return errorReply(req, http::status::unauthorized, "Panel şifresi hatalı.");
}

std::string PanelApi::cookieToken(const PanelRequest& req) const {
  return findCookie(req, kSessionCookie).value_or(std::string());
}

PanelReply PanelApi::panelLogout(const PanelRequest& req) {
  const std::string token = cookieToken(req);
  if (!token.empty()) {
    std::lock_guard lock(mu_);
    sessions_.erase(token);
  }
  PanelReply r = okReply(req);
  // Sent even when no session was found. A browser drops a cookie only if name and path agree with
  // the stored one, so kClearedCookie has to follow any change to the name or path used in
  // newSession.
  r.set(http::field::set_cookie, kClearedCookie);
  return r;
}

// Meaningful only while no panel password is set: a finished setup empties the code too.
// setupChecks therefore tests the password first.
bool PanelApi::setupCodeVoid(const SettingsValues& v) {
  {
    std::lock_guard lock(mu_);
    // The flag holds for this run even if clearing the stored code failed or is still under way.
    if (codeVoided_) return true;
  }
  // A network panel without a password and without a code: the code was
  // voided (perhaps by an earlier run); only a start makes a new one.
  return v.setupCode.empty();
}

// Counts a wrong code twice: against the address, where it ages out, and against one budget for
// all addresses, where it does not. Changing addresses therefore gains no further guesses.
void PanelApi::wrongSetupCode(const std::string& ip) {
  fail(ip);
  bool voidNow = false;
  {
    std::lock_guard lock(mu_);
    // Only the call that uses up the budget sets voidNow, so the code is cleared and the log line
    // written once. The saving follows after mu_ is released, so other requests do not wait for
    // the file.
    if (!codeVoided_ && ++wrongCodes_ >= limits_.setupCodeBudget) {
      codeVoided_ = true;
      voidNow = true;
    }
  }
  if (!voidNow) return;
  // Out of the file as well: "setup-code" then says there is none, and the
  // next start makes a new one.
  (void)backend_.SaveSettings(
      [](SettingsValues& v) {
        // Setup may have finished since the code was checked; false then leaves the settings
        // untouched.
        if (!v.panelPasswordHash.empty() || v.setupCode.empty()) return false;
        v.setupCode.clear();
        return true;
      },
      nullptr);
  logf(
      "Kurulum kodu {} hatalı denemeden sonra geçersiz kılındı; yeni kod için izleyiciyi "
      "yeniden başlatın",
      limits_.setupCodeBudget);
}

std::optional<PanelReply> PanelApi::setupChecks(const PanelRequest& req, const std::string& ip) {
  const SettingsValues before = backend_.ReadSettings();
  if (!before.PanelRequiresPassword() || !before.panelPasswordHash.empty()) {
    return errorReply(req, http::status::bad_request, "not_allowed");
  }
  // Comes before the rate limit, so a blocked address learns that the code is void instead of
  // waiting for nothing.
  if (setupCodeVoid(before)) return errorReply(req, http::status::gone, kCodeVoid);
  if (rateLimited(ip)) return errorReply(req, http::status::too_many_requests, kTooMany);
  const Value body = readBody(req);
  // Only the typed code is put into capitals; the stored one must already be in them or it can
  // never match.
  if (!sameCode(upperAscii(str(body, "code")), before.setupCode)) {
    wrongSetupCode(ip);
    return errorReply(req, http::status::unauthorized, "Kurulum kodu hatalı.");
  }
  // Tested after the code, so a password that is too short costs neither a failure nor the code.
  // The reply names the minimum as a fixed 8, which has to stay in step with kPanelPasswordMin.
  if (codePoints(str(body, "password")) < kPanelPasswordMin) {
    return errorReply(req, http::status::bad_request, "Panel şifresi en az 8 karakter olmalı.");
  }
  return std::nullopt;
}

PanelReply PanelApi::panelSetup(const PanelRequest& req, const std::string& ip) {
  if (auto early = setupChecks(req, ip)) return std::move(*early);
  const Value body = readBody(req);
  const std::string password = str(body, "password");
  const std::string code = upperAscii(str(body, "code"));
  // The slow derivation runs before setupMu_ is taken, so it does not hold up another setup or
  // password change.
  const Result<std::string> hashed = HashPassword(password);
  if (!hashed) {
    return errorReply(req, http::status::internal_server_error, "Panel şifresi kaydedilemedi.");
  }
  const std::string& hash = hashed.value();

  // One setup at a time: the first to get here sets the password, a second
  // one that checked the same code meanwhile finds it set.
  std::lock_guard setup(setupMu_);
  const SettingsSave saved = backend_.SaveSettings(
      [&](SettingsValues& v) {
        // Tests again what setupChecks saw, now as part of the save. Of two requests with the same
        // code, the second finds it cleared, returns false and is answered "not_allowed".
        if (!v.panelPasswordHash.empty() || v.setupCode.empty() || v.setupCode != code) {
          return false;
        }
        v.panelPasswordHash = hash;
        v.setupCode.clear();
        return true;
      },
      // A password that did not reach the file is not set: the code stays valid.
      [&](SettingsValues& v) {
        // Undoes only this request's own change; a hash that is no longer ours is left alone.
        if (v.panelPasswordHash != hash) return;
        v.panelPasswordHash.clear();
        v.setupCode = code;
      });
  if (saved == SettingsSave::Unchanged) {
    return errorReply(req, http::status::bad_request, "not_allowed");
  }
  if (saved == SettingsSave::Failed) {
    logf("Panel şifresi kaydedilemedi: ayarlar dosyası yazılamadı");
    return errorReply(req, http::status::internal_server_error, "Panel şifresi kaydedilemedi.");
  }
  logf("Panel şifresi oluşturuldu");
  PanelReply r = okReply(req);
  const std::string cookie = newSession();
  // The password is already saved here, so a missing cookie is no error: the user signs in with
  // the new password instead.
  if (!cookie.empty()) r.set(http::field::set_cookie, cookie);
  return r;
}

std::optional<PanelReply> PanelApi::passwordChecks(const PanelRequest& req, const std::string& ip) {
  if (!networkPanel() || backend_.ReadSettings().panelPasswordHash.empty()) {
    return errorReply(req, http::status::bad_request, "not_allowed");
  }
  if (rateLimited(ip)) return errorReply(req, http::status::too_many_requests, kTooMany);
  if (codePoints(str(readBody(req), "password")) < kPanelPasswordMin) {
    return errorReply(req, http::status::bad_request, "Panel şifresi en az 8 karakter olmalı.");
  }
  return std::nullopt;
}

PanelReply PanelApi::panelPassword(const PanelRequest& req, const std::string& ip) {
  if (auto early = passwordChecks(req, ip)) return std::move(*early);
  const Value body = readBody(req);
  // This one reading is both what the current password is verified against and what the save
  // expects to find, so a change made in between is noticed.
  const std::string stored = backend_.ReadSettings().panelPasswordHash;
  if (!VerifyPassword(str(body, "current"), stored)) {
    fail(ip);
    return errorReply(req, http::status::unauthorized, "Panel şifresi hatalı.");
  }
  const Result<std::string> hashed = HashPassword(str(body, "password"));
  if (!hashed) {
    return errorReply(req, http::status::internal_server_error, "Panel şifresi kaydedilemedi.");
  }
  const std::string& hash = hashed.value();
  // Shared with panelSetup, so the two never save at once. mu_ is taken below while this is held;
  // code that took them the other way round could deadlock.
  std::lock_guard setup(setupMu_);
  const SettingsSave saved = backend_.SaveSettings(
      [&](SettingsValues& v) {
        if (v.panelPasswordHash != stored) return false;
        v.panelPasswordHash = hash;
        return true;
      },
      [&](SettingsValues& v) {
        if (v.panelPasswordHash == hash) v.panelPasswordHash = stored;
      });
  if (saved == SettingsSave::Unchanged) {
    // Changed by another request meanwhile: the current password is no longer it.
    return errorReply(req, http::status::conflict, "Panel şifresi az önce değişti.");
  }
  if (saved == SettingsSave::Failed) {
    logf("Panel şifresi kaydedilemedi: ayarlar dosyası yazılamadı");
    return errorReply(req, http::status::internal_server_error, "Panel şifresi kaydedilemedi.");
  }
  // Every other session ends; the caller's stays.
  const std::string mine = cookieToken(req);
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      it = it->first == mine ? std::next(it) : sessions_.erase(it);
    }
  }
  logf("Panel şifresi değiştirildi");
  return okReply(req);
}

}  // namespace pelvu
