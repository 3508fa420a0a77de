/*
 * Builds the sign-in, token and document-store URLs and escapes values for use in requests.
 * Settings come from build constants and two environment variables; makeEndpoints reads only the
 * record it is given, so other settings can be passed without touching the environment. The escape
 * functions share one set of unreserved characters and differ in how they treat blanks, empty
 * input and dot segments.
 */
#include "cloud/endpoints.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <cstdlib>

#include "core/build_config.h"
#include "core/text.h"

namespace pelvu {
namespace {

// The emulators keep the real services' host names as the first path segment.
constexpr std::string_view kEmulatorIdentityPrefix = "/identitytoolkit.googleapis.com";
constexpr std::string_view kEmulatorTokenPrefix = "/securetoken.googleapis.com";

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// "host:port" as the variables hold it; tolerates blanks, a scheme and a
// trailing slash.
std::string cleanHost(std::string h) {
  h = trimSpace(h);
  if (h.rfind("http://", 0) == 0) h = h.substr(7);
  while (!h.empty() && h.back() == '/') h.pop_back();
  return h;
}

}  // namespace

std::string escapeQueryComponent(std::string_view s) {
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

std::string escapeFormValue(std::string_view s) {
  boost::urls::encoding_opts opt;
  // Only blanks turn into "+"; a real plus sign is not unreserved and becomes %2B, so "a b+c"
  // gives "a+b%2Bc".
  opt.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opt);
}

Result<std::string> escapePathSegment(std::string_view s) {
  if (s.empty()) return Error{ErrorCode::InvalidInput, "boş yol parçası"};
  // Dots are unreserved, so encoding would pass both segments through unchanged and they could
  // still be resolved as steps in the path.
  if (s == "." || s == "..") {
    return Error{ErrorCode::InvalidInput, "geçersiz yol parçası \"" + std::string(s) + "\""};
  }
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

EndpointSettings buildEndpointSettings() {
  EndpointSettings s;
  s.projectId = build::kProjectID;
  s.apiKey = build::kApiKey;
  s.identityHost = build::kIdentityHost;
  s.tokenHost = build::kTokenHost;
  s.firestoreHost = build::kFirestoreHost;
  s.authEmulatorHost = envOr("FIREBASE_AUTH_EMULATOR_HOST");
  s.firestoreEmulatorHost = envOr("FIRESTORE_EMULATOR_HOST");
  return s;
}

Endpoints makeEndpoints(const EndpointSettings& s) {
  Endpoints e;
  const std::string key = "?key=" + escapeQueryComponent(s.apiKey);
  const std::string auth = cleanHost(s.authEmulatorHost);
  if (!auth.empty()) {
    const std::string base = "http://" + auth;
    e.signInUrl =
        base + std::string(kEmulatorIdentityPrefix) + "/v1/accounts:signInWithPassword" + key;
    e.tokenUrl = base + std::string(kEmulatorTokenPrefix) + "/v1/token" + key;
  } else {
    e.signInUrl = "https://" + s.identityHost + "/v1/accounts:signInWithPassword" + key;
    e.tokenUrl = "https://" + s.tokenHost + "/v1/token" + key;
  }
  const std::string fs = cleanHost(s.firestoreEmulatorHost);
  // Chosen apart from the sign-in host, so one service can be emulated while the other stays real.
  const std::string origin = fs.empty() ? "https://" + s.firestoreHost : "http://" + fs;
  e.fsBase = origin + "/v1/projects/" + escapeQueryComponent(s.projectId) +
             "/databases/(default)/documents";
  return e;
}

Endpoints defaultEndpoints() { return makeEndpoints(buildEndpointSettings()); }

}  // namespace pelvu
