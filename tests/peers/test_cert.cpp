#include "peers/test_cert.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>

namespace pelvu::peers {

namespace {

// Copies the text, because the memory belongs to the BIO and goes away with it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

TestCert makeSelfSignedCert(const std::string& commonName, bool rsa) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return {};
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour in the past tolerates a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  // This name is still owned by the certificate: the entry is added in place, and it must not be
  // freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return {};

  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), BIO_free);
  if (!certBio || !keyBio) return {};
  if (PEM_write_bio_X509(certBio.get(), cert.get()) != 1) return {};
  if (PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    return {};
  }
  return TestCert{bioText(certBio.get()), bioText(keyBio.get())};
}

TestCert printerCert(const std::string& serial, bool rsa) {
  static std::mutex mu;
  static std::map<std::pair<std::string, bool>, TestCert> made;
  // Held while the key is made, so two threads asking for the same serial cannot end up with
  // different certificates.
  std::lock_guard lock(mu);
  TestCert& c = made[{serial, rsa}];
  // A failed attempt leaves the entry empty, so the next call tries again.
  if (c.certPem.empty()) c = makeSelfSignedCert(serial, rsa);
  return c;
}

}  // namespace pelvu::peers
