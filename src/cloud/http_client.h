// The HTTP client the account session uses: one small interface of our own,
// so tests and other transports can stand in, and its libcurl implementation.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/timings.h"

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
  // thread. Any status is a response; no connection, a time-out, a TLS failure
  // or an oversized answer is a TransportError. Safe for concurrent use.
  virtual Result<HttpResponse> Do(const HttpRequest& req) = 0;
};

// libcurl behind HttpClient: one easy handle per request, an overall time-out
// per request (Timings::httpTimeout) and a cap on the answer's size.
class CurlHttpClient final : public HttpClient {
 public:
  static constexpr std::size_t kDefaultMaxBody = 64u << 20;

  explicit CurlHttpClient(const Timings& timings = Timings::defaults(),
                          std::size_t maxBody = kDefaultMaxBody);
  Result<HttpResponse> Do(const HttpRequest& req) override;

 private:
  std::chrono::milliseconds timeout_;
  std::size_t maxBody_;
};

}  // namespace pelvu
