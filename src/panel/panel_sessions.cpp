// Panel sessions and failure counts, and the routes that sign in and out:
// the account's sign-in and sign-out, the panel password's log-in and its
// first setup with the setup code.
#include <openssl/crypto.h>
#include <boost/beast/http.hpp>

#include "core/log.h"
#include "core/text.h"
#include "panel/panel_api.h"
#include "panel/panel_reply.h"
#include "panel/password.h"

namespace pelvu {

namespace http = boost::beast::http;
using namespace panel_reply;

namespace {

constexpr std::string_view kTooMany = "Çok fazla deneme. 5 dakika bekleyin.";

// Equal length and equal bytes, every byte examined.
bool sameCode(std::string_view got, std::string_view want) {
  if (want.empty() || got.size() != want.size()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool PanelApi::rateLimited(const std::string& ip) {
  std::lock_guard lock(mu_);
  auto it = attempts_.find(ip);
  if (it == attempts_.end()) return false;
  const SysTime now = clock_.now();
  auto& list = it->second;
  while (!list.empty() && now - list.front() >= limits_.failureWindow) list.pop_front();
  if (list.empty()) {
    attempts_.erase(it);
    return false;
  }
  return list.size() >= limits_.failureLimit;
}

void PanelApi::fail(const std::string& ip) {
  std::lock_guard lock(mu_);
  const SysTime now = clock_.now();
  // Addresses whose failures have all aged out are forgotten now and then,
  // so the table does not grow with every address ever seen.
  if (attempts_.size() >= 1024) {
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      if (it->second.empty() || now - it->second.back() >= limits_.failureWindow) {
        it = attempts_.erase(it);
      } else {
        ++it;
      }
    }
  }
  attempts_[ip].push_back(now);
}

std::string PanelApi::newSession() {
  unsigned char raw[32];
  if (!secureRandom(raw, sizeof raw)) return {};
  std::string token = base64UrlEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  {
    std::lock_guard lock(mu_);
    const SysTime now = clock_.now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      it = now < it->second ? std::next(it) : sessions_.erase(it);
    }
    sessions_[token] = now + limits_.sessionLifetime;
  }
  return std::string(kSessionCookie) + "=" + token +
         "; Path=/; Max-Age=" + std::to_string(limits_.sessionLifetime.count()) +
         "; HttpOnly; SameSite=Strict";
}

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
  const std::string email = trimSpace(str(body, "email"));
  const std::string password = str(body, "password");
  if (email.empty() || password.empty()) {
    return errorReply(req, http::status::bad_request, "E-posta ve şifre gerekli.");
  }
  Result<void> st = backend_.SignIn(email, password);
  forgetStatus();
  if (st) return okReply(req);
  if (st.error().isAuth()) {
    fail(ip);
    return errorReply(req, http::status::unauthorized, st.error().text());
  }
  return errorReply(req, http::status::internal_server_error, "Giriş yapılamadı.");
}

PanelReply PanelApi::accountLogout(const PanelRequest& req) {
  backend_.SignOut();
  forgetStatus();
  return okReply(req);
}

PanelReply PanelApi::panelLogin(const PanelRequest& req, const std::string& ip) {
  if (rateLimited(ip)) return errorReply(req, http::status::too_many_requests, kTooMany);
  const std::string password = str(readBody(req), "password");
  const std::string stored = settings_.get().PanelPasswordHash;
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

PanelReply PanelApi::panelSetup(const PanelRequest& req, const std::string& ip) {
  const SettingsValues before = settings_.get();
  if (!before.PanelRequiresPassword() || !before.PanelPasswordHash.empty()) {
    return errorReply(req, http::status::bad_request, "not_allowed");
  }
  if (rateLimited(ip)) return errorReply(req, http::status::too_many_requests, kTooMany);
  const Value body = readBody(req);
  const std::string password = str(body, "password");
  const std::string code = str(body, "code");
  if (!sameCode(code, before.SetupCode)) {
    fail(ip);
    return errorReply(req, http::status::unauthorized, "Kurulum kodu hatalı.");
  }
  if (codePoints(password) < kPanelPasswordMin) {
    return errorReply(req, http::status::bad_request, "Panel şifresi en az 8 karakter olmalı.");
  }
  const std::string hash = HashPassword(password);
  if (hash.empty()) {
    return errorReply(req, http::status::internal_server_error, "Panel şifresi kaydedilemedi.");
  }

  // One setup at a time: the first to get here sets the password, a second
  // one that checked the same code meanwhile finds it set.
  std::lock_guard setup(setupMu_);
  bool mine = false;
  settings_.change([&](SettingsValues& v) {
    if (!v.PanelPasswordHash.empty() || v.SetupCode != code) return;
    v.PanelPasswordHash = hash;
    v.SetupCode.clear();
    mine = true;
  });
  if (!mine) return errorReply(req, http::status::bad_request, "not_allowed");
  if (!settings_.trySave()) {
    // A password that did not reach the file is not set: the code stays valid.
    settings_.change([&](SettingsValues& v) {
      if (v.PanelPasswordHash != hash) return;
      v.PanelPasswordHash.clear();
      v.SetupCode = code;
    });
    logf("Panel şifresi kaydedilemedi: ayarlar dosyası yazılamadı");
    return errorReply(req, http::status::internal_server_error, "Panel şifresi kaydedilemedi.");
  }
  logf("Panel şifresi oluşturuldu");
  PanelReply r = okReply(req);
  const std::string cookie = newSession();
  if (!cookie.empty()) r.set(http::field::set_cookie, cookie);
  return r;
}

}  // namespace pelvu
