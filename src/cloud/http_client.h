// The HTTP client the account session uses: one small interface of our own,
// so tests and other transports can stand in, and its libcurl implementation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloud_timings.h"
#include "core/result.h"

namespace pelvu {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request and reads the whole answer. Blocking: run it on a worker
  // thread. Any status is a response; no connection or a TLS failure is
  // Unreachable, a time-out TimedOut, an oversized answer TooLarge, a closed
  // client Cancelled. Safe for concurrent use.
  virtual Result<HttpResponse> Do(const HttpRequest& req) = 0;
};

// libcurl behind HttpClient: an overall time-out per request
// (CloudTimings::httpTimeout) and a cap on the answer's size. Easy handles are kept
// in a small pool and reused, so their open connections (and TLS sessions)
// to the account services are reused too instead of a new handshake per
// request; each handle serves one request at a time.
class CurlHttpClient final : public HttpClient {
 public:
  static constexpr std::size_t kDefaultMaxBody = 64u << 20;
  // Idle handles kept for reuse; more concurrent requests get handles of
  // their own that are closed afterwards.
  static constexpr std::size_t kMaxIdleHandles = 8;

  explicit CurlHttpClient(const CloudTimings& timings = CloudTimings::defaults(),
                          std::size_t maxBody = kDefaultMaxBody);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;
  Result<HttpResponse> Do(const HttpRequest& req) override;
  // Ends every request under way as Cancelled and refuses later
  // ones at once: the program is stopping and waits for no account.
  void Close() { closed_.store(true); }

 private:
  std::atomic<bool> closed_{false};
  struct Pool;
  std::chrono::milliseconds timeout_;
  std::size_t maxBody_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace pelvu
