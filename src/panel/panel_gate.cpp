// The request gate: the host check, the marker header and the session
// check, and the request-reading helpers they rest on.
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

#include "instance/marker.h"
#include "panel/panel_api.h"

namespace pelvu {

namespace http = boost::beast::http;

namespace {

// Matches whole paths, so a new route needs a login unless it is added here. gate passes the path
// from requestPath, with the query already cut off: "/?x=1" is looked up as "/".
bool isOpenRoute(std::string_view path) {
  // The icon too: a browser asks for it before any panel login.
  return path == "/" || path == "/favicon.png" || path == "/api/panel" ||
         path == "/api/panel/login" || path == "/api/panel/setup";
}

}  // namespace

namespace {

// Changes A-Z alone and ignores the locale; other bytes pass through as they are.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// One to five digits. The empty case matters: a Host that ends in a bare colon, such as "panel:",
// is refused.
bool allDigits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The Host header of a network panel: an IP literal (IPv6 in brackets), with
// or without a port, or one of the names the machine answers to. A name that
// only resolves to this machine (a rebinding page's own name) is not one.
bool networkHostOK(std::string_view host, const std::vector<std::string>& names,
                   const std::string& panelHost) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // What follows the bracket must be nothing or a port. For "[::1]:8080" close is 4, rest is
    // ":8080" and the address parsed below is "::1".
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host.substr(1, close - 1)), ec);
    return !ec;
  }
  std::string_view name = host;
  // Splits at the first colon, so an IPv6 address without brackets fails: "::1" leaves ":1" as its
  // port, which is not all digits.
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!allDigits(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  // A Host of ":8080" ends here; further down, its empty name would equal an empty panelHost.
  if (name.empty()) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4(std::string(name), ec);
  if (!ec) return true;
  const std::string lower = lowerAscii(name);
  if (lower == "localhost" || lower == lowerAscii(panelHost)) return true;
  // Only the request's side is lowered here, so the entries of names must already be in lower case
  // to match.
  return std::find(names.begin(), names.end(), lower) != names.end();
}

}  // namespace

// Takes the origin form only ("/path?query"); a target such as "*" is an error, which gate turns
// into BadRequest. The path comes back percent-decoded, so "/%61pi/panel" is judged as
// "/api/panel".
Result<std::string> requestPath(std::string_view target) {
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return Error{ErrorCode::InvalidInput, u.error().message()};
  return std::string(u->path());
}

std::string clientIP(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    const auto close = remote.find("]:");
    if (close != std::string_view::npos && remote.find(']') == close) {
      return std::string(remote.substr(1, close - 1));
    }
    return std::string(remote);
  }
  const auto colon = remote.find(':');
  if (colon == std::string_view::npos || remote.find(':', colon + 1) != std::string_view::npos) {
    return std::string(remote);
  }
  return std::string(remote.substr(0, colon));
}

// The first cookie of that name wins, across all Cookie fields; names are compared with case. A
// cookie with an empty value gives an empty string, not nullopt.
std::optional<std::string> findCookie(const PanelRequest& req, std::string_view name) {
  auto range = req.equal_range(http::field::cookie);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      // Moves on before the part is examined, so the continue below cannot loop on the same part.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      const auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      // The length test keeps a lone quote from counting as both the opening and the closing one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

// Read anew at each call, so a changed setting counts from the next request.
bool PanelApi::networkPanel() const { return backend_.ReadSettings().PanelRequiresPassword(); }

bool PanelApi::hostOK(const PanelRequest& req) const {
  // Exactly one Host header; its port, when it splits as host and port, is
  // left out; the rest compared without case.
  if (req.count(http::field::host) != 1) return false;
  const auto hv = req[http::field::host];
  std::string_view host(hv.data(), hv.size());
  // One read serves both the mode and panelHost, so the two belong to the same settings.
  const SettingsValues sv = backend_.ReadSettings();
  if (sv.PanelRequiresPassword()) return networkHostOK(host, hostNames_, sv.panelHost);
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':' &&
        host.find(':', close + 2) == std::string_view::npos) {
      host = host.substr(1, close - 1);
    }
  } else if (const auto colon = host.find(':');
             colon != std::string_view::npos &&
             host.find(':', colon + 1) == std::string_view::npos) {
    // "localhost:8080" becomes "localhost". With a second colon nothing is cut, and the comparison
    // at the end refuses the whole text.
    host = host.substr(0, colon);
  }
  std::string lower(host);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // Without a password this check is what keeps out a web page whose own name was pointed at this
  // machine, since authed then lets everyone through.
  return lower == "127.0.0.1" || lower == "localhost";
}

bool PanelApi::authed(const PanelRequest& req) const {
  if (!networkPanel()) return true;
  const std::optional<std::string> token = findCookie(req, kSessionCookie);
  if (!token) return false;
  // Taken only after the settings were read and the cookie found, so mu_ covers just the lookup in
  // sessions_.
  std::lock_guard lock(mu_);
  auto it = sessions_.find(*token);
  // The stored value is the session's end; at that very instant it no longer counts. An expired
  // entry is refused here but not erased.
  return it != sessions_.end() && clock_.now() < it->second;
}

// The order decides the answer: a wrong host is Forbidden before anything else is looked at, and
// the session is checked last.
Gate PanelApi::gate(const PanelRequest& req) const {
  if (!hostOK(req)) return Gate::Forbidden;
  if (req.method() == http::verb::post) {
    // Applies to the open routes as well, so login and setup need the marker too. A plain HTML
    // form on another site cannot add a header of its own. Other methods skip this check, so a
    // route that changes something should take POST.
    auto it = req.find(kPanelHeader);
    if (it == req.end() || it->value() != kPanelMarker) return Gate::Forbidden;
  }
  const Result<std::string> path = requestPath(req.target());
  if (!path) return Gate::BadRequest;
  if (!isOpenRoute(path.value()) && !authed(req)) return Gate::LoginRequired;
  return Gate::Pass;
}

}  // namespace pelvu
