#include "bambu/bambu_context.h"

#include <openssl/ssl.h>

namespace pelvu {

std::shared_ptr<boost::asio::ssl::context> newPrinterTlsContext() {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  // Printers present self-signed certificates; TLS 1.3 makes their FTP
  // service fail.
  ctx->set_verify_mode(boost::asio::ssl::verify_none);
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // No session cache: a client's cache is never looked into by OpenSSL, so
  // it only kept every connection's session (and the printer's certificate
  // in it) for hours. The one resumption printers ask for, a job file's data
  // connection resuming its control connection, hands the session over
  // itself.
  SSL_CTX_set_session_cache_mode(ctx->native_handle(), SSL_SESS_CACHE_OFF);
  return ctx;
}

BambuContext bambuContext(MonitorContext common, const BambuTimings& timings) {
  BambuContext c;
  static_cast<MonitorContext&>(c) = std::move(common);
  c.timings = timings;
  c.printerTls = newPrinterTlsContext();
  c.fetches = FetchLimiter::create(kMaxConcurrentFetches);
  return c;
}

}  // namespace pelvu
