#include "cloud/http_client.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/text.h"

namespace pelvu {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  std::string body;
  std::size_t max = 0;
  bool overflow = false;
};

int abortWhenClosed(void* closed, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return closed != nullptr && static_cast<std::atomic<bool>*>(closed)->load() ? 1 : 0;
}

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (sink->body.size() + len > sink->max) {
    sink->overflow = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

struct CurlHttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  // An idle handle, reset to no options but with its connections kept; a new
  // one when none is idle.
  std::unique_ptr<CURL, EasyDeleter> take() {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return std::unique_ptr<CURL, EasyDeleter>(h);
      }
    }
    return std::unique_ptr<CURL, EasyDeleter>(curl_easy_init());
  }

  void give(std::unique_ptr<CURL, EasyDeleter> h) {
    std::lock_guard<std::mutex> lk(mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(h.release());
  }

  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

CurlHttpClient::CurlHttpClient(const CloudTimings& timings, std::size_t maxBody)
    : timeout_(timings.httpTimeout), maxBody_(maxBody), pool_(std::make_unique<Pool>()) {
  globalInit();
}

CurlHttpClient::~CurlHttpClient() = default;

Result<HttpResponse> CurlHttpClient::Do(const HttpRequest& req) {
  globalInit();
  if (req.method.empty() || hasLineBreak(req.method) || req.method.find(' ') != std::string::npos) {
    return Error{ErrorCode::InvalidInput, fmt::format("geçersiz HTTP yöntemi \"{}\"", req.method)};
  }
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) ||
        name.find(':') != std::string::npos) {
      return Error{ErrorCode::InvalidInput, fmt::format("geçersiz HTTP başlığı \"{}\"", name)};
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Error{ErrorCode::Failed, "bellek yetersiz"};
    headers.release();
    headers.reset(next);
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
    headers.release();
    headers.reset(next);
  }

  if (closed_.load()) return Error{ErrorCode::Cancelled, "hesap istemcisi kapandı"};
  std::unique_ptr<CURL, EasyDeleter> easy = pool_->take();
  if (!easy) return Error{ErrorCode::Failed, "libcurl başlatılamadı"};
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.max = maxBody_;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // A closed client ends the transfers under way at once.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abortWhenClosed);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &closed_);

  const bool hasBody =
      !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "GET" && !hasBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (hasBody) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  // The handle points at this call's header list, buffer and sink; none of
  // them may be touched again once it is back in the pool.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A handle whose transfer failed may sit on a broken connection: it is
  // closed, not reused.
  if (rc == CURLE_OK && !sink.overflow) pool_->give(std::move(easy));
  if (sink.overflow) {
    return Error{ErrorCode::TooLarge, fmt::format("yanıt çok büyük (en çok {} bayt)", maxBody_)};
  }
  if (rc != CURLE_OK) {
    const char* detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // The query (which may carry the API key) stays out of the message.
    const std::string where = req.url.substr(0, req.url.find('?'));
    ErrorCode code = ErrorCode::Unreachable;
    if (rc == CURLE_OPERATION_TIMEDOUT) code = ErrorCode::TimedOut;
    if (rc == CURLE_ABORTED_BY_CALLBACK && closed_.load()) code = ErrorCode::Cancelled;
    return Error{code, fmt::format("{} {}: {}", req.method, where, detail)};
  }
  return HttpResponse{static_cast<int>(status), std::move(sink.body)};
}

}  // namespace pelvu
