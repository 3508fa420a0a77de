// A self-signed certificate made at test start, for the TLS stand-ins.
#pragma once

#include <string>

namespace pelvu::peers {

struct TestCert {
  std::string certPem;
  std::string keyPem;
};

// A fresh key (P-256, or RSA 2048 when rsa) and a certificate for commonName valid for a day. Empty
// texts when OpenSSL fails.
TestCert makeSelfSignedCert(const std::string& commonName, bool rsa = false);

}  // namespace pelvu::peers
