// The panel's reply forms, shared by its routes and its gate.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <string_view>

#include "core/docvalue.h"
#include "panel/panel_api.h"

namespace pelvu::panel_reply {

namespace http = boost::beast::http;

// A plain-text error in the HTTP server's standard form.
inline PanelReply plain(const PanelRequest& req, http::status st, std::string_view text) {
  PanelReply r{st, req.version()};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body() = std::string(text) + "\n";
  return r;
}

inline void securityHeaders(PanelReply& r) {
  r.set(http::field::cache_control, "no-store");
  r.set("X-Frame-Options", "DENY");
  r.set("X-Content-Type-Options", "nosniff");
  r.set("Referrer-Policy", "no-referrer");
  r.set("Content-Security-Policy",
        "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'");
}

inline PanelReply json(const PanelRequest& req, http::status st, const Value& v) {
  PanelReply r{st, req.version()};
  r.set(http::field::content_type, "application/json; charset=utf-8");
  r.body() = dumpJson(v) + "\n";
  return r;
}

inline PanelReply okReply(const PanelRequest& req) {
  return json(req, http::status::ok, {{"ok", true}});
}

inline PanelReply errorReply(const PanelRequest& req, http::status st, std::string_view msg) {
  return json(req, st, {{"error", std::string(msg)}});
}

// The body as one JSON object; anything else (nothing, not JSON, null, an
// array, a string, a body cut at the limit) reads as an empty object.
inline Value readBody(const PanelRequest& req) {
  Value v = Value::parse(req.body(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return Value::object();
  return v;
}

}  // namespace pelvu::panel_reply
