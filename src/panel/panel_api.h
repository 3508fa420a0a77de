// The panel's request handling: the request gate (host check, marker header,
// session check), the routes of the JSON API, panel sessions and the failure
// counts per client address. No sockets here: the server feeds it parsed
// requests, tests feed it requests they build.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/docvalue.h"
#include "core/result.h"
#include "core/steady_clock.h"
#include "panel/panel_backend.h"

namespace pelvu {

using PanelRequest = boost::beast::http::request<boost::beast::http::string_body>;
using PanelReply = boost::beast::http::response<boost::beast::http::string_body>;

struct PanelLimits {
  std::chrono::seconds sessionLifetime{12 * 3600};
  std::chrono::seconds failureWindow{300};
  std::size_t failureLimit = 8;
  // Wrong setup codes from all addresses together after which the code is
  // void until the next start makes a new one.
  std::size_t setupCodeBudget = 20;
  // Addresses (IPv6: /64 networks) whose failures are kept apart; beyond
  // them new addresses share one count.
  std::size_t failureTable = 1024;
  std::chrono::milliseconds quitDelay{200};
  // How long one serialised status answer is handed out again, as long as
  // nothing changed meanwhile. The page polls every 4 s; a farm's worth of
  // printers costs far more to summarise than to send, so back-to-back
  // requests share one answer, while a report shows in the next answer.
  // Zero: every request builds its own.
  std::chrono::milliseconds statusReuse{100};
  // The machine's own host names, accepted in the Host header of a network
  // panel; nullopt: asked of the system when the handler is built.
  std::optional<std::vector<std::string>> hostNames;
};

// Shortest panel password, in Unicode code points.
inline constexpr std::size_t kPanelPasswordMin = 8;
inline constexpr const char* kSessionCookie = "pelvu_session";

// The gate's verdict on one request, before any route runs.
enum class Gate {
  Pass,
  Forbidden,      // host or marker check failed: 403 "Forbidden", no further headers
  LoginRequired,  // network panel, protected route, no valid session: 401
  BadRequest,     // a target that is not a path
};

class PanelApi {
 public:
  PanelApi(PanelBackend& backend, const SteadyClock& clock, PanelLimits limits = {});
  ~PanelApi();
  PanelApi(const PanelApi&) = delete;
  PanelApi& operator=(const PanelApi&) = delete;

  // The request gate: host check, marker header and session check, in that
  // order. Reads the request and the session table only.
  Gate gate(const PanelRequest& req) const;
  // The whole answer to one request, on the caller's thread; clientIP is the
  // remote address without its port. A request whose body went over the
  // limit arrives with an empty body.
  PanelReply handle(const PanelRequest& req, const std::string& clientIP);
  // The same answer, handed to done: at once for the routes that do not
  // block; from the account lane for the account's sign-in and sign-out;
  // from the hashing lane for the routes that derive a password key, after
  // the checks that need none (a full lane: 503 at once).
  void dispatch(PanelRequest req, std::string clientIP, std::function<void(PanelReply)> done);

  bool hostOK(const PanelRequest& req) const;
  bool authed(const PanelRequest& req) const;
  bool rateLimited(const std::string& ip);
  void fail(const std::string& ip);
  // Draws a token, records it, returns the Set-Cookie value.
  std::string newSession();

  std::size_t sessionCount() const;
  std::size_t trackedAddresses() const;

 private:
  enum class Lane { None, Account, Hashing };
  Lane laneOf(const PanelRequest& req) const;
  bool networkPanel() const;
  PanelReply route(const PanelRequest& req, const std::string& path, const std::string& ip);
  PanelReply accountLogin(const PanelRequest& req, const std::string& ip);
  PanelReply accountLogout(const PanelRequest& req);
  PanelReply trustPrinter(const PanelRequest& req);
  PanelReply panelLogin(const PanelRequest& req, const std::string& ip);
  PanelReply panelLogout(const PanelRequest& req);
  PanelReply panelSetup(const PanelRequest& req, const std::string& ip);
  PanelReply panelPassword(const PanelRequest& req, const std::string& ip);
  PanelReply panelInfo(const PanelRequest& req);
  // The answers the hashing routes give without deriving a key; nullopt
  // when the key has to be derived.
  std::optional<PanelReply> loginChecks(const PanelRequest& req, const std::string& ip);
  std::optional<PanelReply> setupChecks(const PanelRequest& req, const std::string& ip);
  std::optional<PanelReply> passwordChecks(const PanelRequest& req, const std::string& ip);
  bool setupCodeVoid(const SettingsValues& v);
  void wrongSetupCode(const std::string& ip);
  void later(std::chrono::milliseconds delay, std::function<void()> fn);
  std::string statusBody();
  void forgetStatus();
  // The failure count an address shares: its own, its /64 for IPv6, or the
  // shared one once the table is full; nullptr when there is none and create
  // is false. Under mu_.
  std::deque<SteadyTime>* failuresLocked(const std::string& ip, SteadyTime now, bool create);
  std::string cookieToken(const PanelRequest& req) const;

  PanelBackend& backend_;
  const SteadyClock& clock_;
  PanelLimits limits_;
  std::vector<std::string> hostNames_;  // lower case

  mutable std::mutex mu_;  // guards sessions_, attempts_, wrongCodes_; a leaf lock
  std::map<std::string, SteadyTime> sessions_;
  std::map<std::string, std::deque<SteadyTime>> attempts_;
  std::size_t wrongCodes_ = 0;
  bool codeVoided_ = false;
  std::mutex setupMu_;  // one password change at a time

  std::atomic<bool> reloadQueued_{false};

  std::mutex statusMu_;  // guards the reused status answer; a leaf lock
  std::string statusBody_;
  std::chrono::steady_clock::time_point statusAt_{};
  std::optional<std::uint64_t> statusChanges_;
  bool statusValid_ = false;
};

// The request's path, percent-decoded, without the query; InvalidInput when
// the target is not an origin-form path.
Result<std::string> requestPath(std::string_view target);
// The host part of "host:port" ("[v6]:port" gives the bare v6 address); the
// whole text when it does not split.
std::string clientIP(std::string_view remote);
// What failures and connections are counted under: an IPv4 address as it
// is, an IPv6 address by its /64 network ("2001:db8:0:1::/64"), an IPv4
// address written as IPv6 as the IPv4 one; any other text as it is.
std::string addressKey(std::string_view ip);
// The first cookie of that name over every Cookie header; nothing when none.
std::optional<std::string> findCookie(const PanelRequest& req, std::string_view name);
// Unicode code points of a UTF-8 text.
std::size_t codePoints(std::string_view s);
// The machine's host names as the system reports them, each also without its
// domain; lower case.
std::vector<std::string> machineHostNames();

}  // namespace pelvu
