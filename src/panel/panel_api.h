// The panel's request handling: the request gate (host check, marker header,
// session check), the routes of the JSON API, panel sessions and the failure
// counts per client address. No sockets here: the server feeds it parsed
// requests, tests feed it requests they build.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/docvalue.h"
#include "core/result.h"
#include "core/settings.h"

namespace pelvu {

class Supervisor;

using PanelRequest = boost::beast::http::request<boost::beast::http::string_body>;
using PanelReply = boost::beast::http::response<boost::beast::http::string_body>;

// What the panel needs of the rest of the program.
class PanelBackend {
 public:
  virtual ~PanelBackend() = default;
  virtual Value Status() = 0;
  // A count that grows whenever the status may have changed; nullopt when
  // the backend keeps none (answers are then reused for their time alone).
  virtual std::optional<std::uint64_t> StatusChanges() { return std::nullopt; }
  // Blocks for the account request; an Auth error carries a message for the user.
  virtual Result<void> SignIn(const std::string& email, const std::string& password) = 0;
  virtual void SignOut() = 0;
  virtual void ReloadPrinters() = 0;
};
std::unique_ptr<PanelBackend> supervisorBackend(Supervisor& sup);

// What a second instance and the local quit request reach.
struct PanelHooks {
  std::function<void(const std::string& url)> show;  // may block: run on a thread of its own
  std::function<void()> quit;                        // ends the process
  // The page's icon, a PNG served at /favicon.png (the drawing lives with the
  // tray); empty: that route answers 404.
  std::string icon;
};

struct PanelLimits {
  std::chrono::seconds sessionLifetime{12 * 3600};
  std::chrono::seconds failureWindow{300};
  std::size_t failureLimit = 8;
  std::chrono::milliseconds quitDelay{200};
  // How long one serialised status answer is handed out again, as long as
  // nothing changed meanwhile. The page polls every 4 s; a farm's worth of
  // printers costs far more to summarise than to send, so back-to-back
  // requests share one answer, while a report shows in the next answer.
  // Zero: every request builds its own.
  std::chrono::milliseconds statusReuse{100};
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
  // work runs blocking jobs (the printer reload) on the worker pool.
  PanelApi(Settings& settings, PanelBackend& backend, const Clock& clock, PanelHooks hooks,
           std::function<void(std::function<void()>)> work, PanelLimits limits = {});
  ~PanelApi();
  PanelApi(const PanelApi&) = delete;
  PanelApi& operator=(const PanelApi&) = delete;

  // The request gate: host check, marker header and session check, in that
  // order. Reads the request and the session table only.
  Gate gate(const PanelRequest& req) const;
  // True when the request would run a route that blocks (account requests,
  // key derivation, the settings write): the server then runs handle on the
  // worker pool instead of the loop.
  bool blocking(const PanelRequest& req) const;
  // The whole answer to one request; clientIP is the remote address without
  // its port. A request whose body went over the limit arrives with an empty
  // body.
  PanelReply handle(const PanelRequest& req, const std::string& clientIP);

  bool hostOK(const PanelRequest& req) const;
  bool authed(const PanelRequest& req) const;
  bool rateLimited(const std::string& ip);
  void fail(const std::string& ip);
  // Draws a token, records it, returns the Set-Cookie value.
  std::string newSession();

  std::size_t sessionCount() const;
  std::size_t trackedAddresses() const;

 private:
  bool networkPanel() const;
  PanelReply route(const PanelRequest& req, const std::string& path, const std::string& ip);
  PanelReply accountLogin(const PanelRequest& req, const std::string& ip);
  PanelReply accountLogout(const PanelRequest& req);
  PanelReply panelLogin(const PanelRequest& req, const std::string& ip);
  PanelReply panelSetup(const PanelRequest& req, const std::string& ip);
  PanelReply panelInfo(const PanelRequest& req);
  void later(std::chrono::milliseconds delay, std::function<void()> fn);
  std::string statusBody();
  void forgetStatus();

  Settings& settings_;
  PanelBackend& backend_;
  const Clock& clock_;
  PanelHooks hooks_;
  std::function<void(std::function<void()>)> work_;
  PanelLimits limits_;

  mutable std::mutex mu_;  // guards sessions_ and attempts_; a leaf lock
  std::map<std::string, SysTime> sessions_;
  std::map<std::string, std::deque<SysTime>> attempts_;
  std::mutex setupMu_;  // one password setup at a time

  std::mutex statusMu_;  // guards the reused status answer; a leaf lock
  std::string statusBody_;
  std::chrono::steady_clock::time_point statusAt_{};
  std::optional<std::uint64_t> statusChanges_;
  bool statusValid_ = false;
};

// The request's path, percent-decoded, without the query; false when
// the target is not an origin-form path.
bool requestPath(std::string_view target, std::string& path);
// The host part of "host:port" ("[v6]:port" gives the bare v6 address); the
// whole text when it does not split.
std::string clientIP(std::string_view remote);
// The first cookie of that name over every Cookie header; false when none.
bool findCookie(const PanelRequest& req, std::string_view name, std::string& value);
// Unicode code points of a UTF-8 text.
std::size_t codePoints(std::string_view s);

}  // namespace pelvu
