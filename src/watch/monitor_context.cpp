/*
 * Assembles the services that printer monitors share: executors, clock, timers, TLS context, fetch
 * limiter and change counter. The pins stay null and the poll intervals zero here, so whoever uses
 * the context has to fill them in.
 */
#include "watch/monitor_context.h"

#include <openssl/ssl.h>

#include "core/runtime.h"

namespace pelvu {

std::shared_ptr<boost::asio::ssl::context> newPrinterTlsContext() {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  // Printers present self-signed certificates; TLS 1.3 makes their FTP
  // service fail.
  ctx->set_verify_mode(boost::asio::ssl::verify_none);
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(ctx->native_handle(), SSL_SESS_CACHE_CLIENT);
  return ctx;
}

MonitorContext defaultMonitorContext(Runtime& rt, std::shared_ptr<EventHub> hub,
                                     const Timings& timings) {
  MonitorContext c;
  c.io = rt.io().get_executor();
  c.work = rt.lane();
  c.hub = std::move(hub);
  // The instance is not owned by this pointer, so the deleter does nothing; a default one would
  // delete an object that was not made for it.
  c.clock = std::shared_ptr<const Clock>(&SystemClock::instance(), [](const Clock*) {});
  c.timers = std::make_shared<AsioTimers>();
  c.timings = timings;
  c.printerTls = newPrinterTlsContext();
  c.fetches = FetchLimiter::create(kMaxConcurrentFetches);
  c.changes = std::make_shared<std::atomic<std::uint64_t>>(0);
  return c;
}

}  // namespace pelvu
