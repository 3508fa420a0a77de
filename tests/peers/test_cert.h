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

// The certificate of the printer with this serial (common name = serial),
// made once per process and kind of key: like a real printer, its MQTT and
// FTPS services show the same one. RSA for peers whose ciphers need it (vsftpd).
TestCert printerCert(const std::string& serial, bool rsa = false);

}  // namespace pelvu::peers
