// Where the account requests go: the password sign-in URL, the token-refresh
// URL and the base URL of the document store, from the build settings or, when
// FIREBASE_AUTH_EMULATOR_HOST / FIRESTORE_EMULATOR_HOST are set (host:port),
// from a local emulator spoken to over plain HTTP in the emulators' URL shapes.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace pelvu {

struct Endpoints {
  std::string signInUrl;  // ...accounts:signInWithPassword?key=KEY
  std::string tokenUrl;   // ...securetoken.googleapis.com/v1/token?key=KEY
  std::string fsBase;     // .../v1/projects/PROJECT/databases/(default)/documents
};

struct EndpointSettings {
  std::string projectId;
  std::string apiKey;
  std::string identityHost;           // e.g. identitytoolkit.googleapis.com
  std::string tokenHost;              // e.g. securetoken.googleapis.com
  std::string firestoreHost;          // e.g. firestore.googleapis.com
  std::string authEmulatorHost;       // host:port, empty for the real service
  std::string firestoreEmulatorHost;  // host:port, empty for the real service
};

// The build settings plus the two emulator variables of the environment.
EndpointSettings buildEndpointSettings();
Endpoints makeEndpoints(const EndpointSettings& s);
// makeEndpoints(buildEndpointSettings()).
Endpoints defaultEndpoints();

// Percent-escaping (RFC 3986): everything but A-Z a-z 0-9 - . _ ~ is escaped.
std::string escapeQueryComponent(std::string_view s);
// application/x-www-form-urlencoded value: as above, with blanks as "+".
std::string escapeFormValue(std::string_view s);
// One path segment: "/" becomes %2F, "%" becomes %25. An empty segment and the
// dot segments "." and ".." are refused, so a segment can never add or climb
// a level of the path.
Result<std::string> escapePathSegment(std::string_view s);

}  // namespace pelvu
