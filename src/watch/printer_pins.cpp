/*
 * Remembers a public-key fingerprint per printer serial and judges later connections by it.
 * peerIdentity reads the name and key hash from the peer's certificate, check compares them with
 * the stored pin or sets one on first contact, and trust replaces or drops a pin. Changes are made
 * in memory under mu_ first; scheduleWrite then starts at most one writeLoop, which saves the
 * whole map until it has caught up with version_. load settles through persist_ whether anything
 * is saved.
 */
#include "watch/printer_pins.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <system_error>

#include "core/atomic_file.h"
#include "core/files.h"
#include "core/log.h"

namespace pelvu {
namespace fs = std::filesystem;

std::optional<PeerIdentity> peerIdentity(SSL* ssl) {
  if (ssl == nullptr) return std::nullopt;
  // This call takes a reference of its own, so the certificate must be freed; that happens as soon
  // as the key is encoded, ahead of the later returns.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return std::nullopt;
  PeerIdentity id;
  if (X509_NAME* subject = X509_get_subject_name(cert)) {
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
      ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
      unsigned char* utf8 = nullptr;
      const int n = data != nullptr ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
      if (n >= 0 && utf8 != nullptr) id.commonName.assign(reinterpret_cast<char*>(utf8), n);
      OPENSSL_free(utf8);
    }
  }
  unsigned char* der = nullptr;
  // Only the public key is encoded and hashed, so a renewed certificate with the same key keeps
  // its fingerprint. With der null on entry, OpenSSL allocates the buffer, which is freed below.
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  X509_free(cert);
  if (len <= 0 || der == nullptr) return std::nullopt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  const bool hashed =
      EVP_Digest(der, static_cast<std::size_t>(len), md, &mdLen, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!hashed) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  for (unsigned int i = 0; i < mdLen; ++i) {
    // High half first: the byte 0x3a becomes "3a".
    id.spkiSha256.push_back(hex[md[i] >> 4]);
    id.spkiSha256.push_back(hex[md[i] & 15]);
  }
  return id;
}

namespace {

bool isHexKey(const std::string& s) {
  // A SHA-256 hash has 32 bytes at two digits each. Only lower case passes, as peerIdentity writes
  // it, because check compares the texts exactly.
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// {"pins": {"<serial>": "<hex>"}}; nothing unless every member is sound.
std::optional<std::map<std::string, std::string>> parsePins(const std::string& text) {
  // The false turns exceptions off; bad JSON comes back as a discarded value instead.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("pins");
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [serial, key] : it->items()) {
    if (serial.empty() || !key.is_string() || !isHexKey(key.get<std::string>()))
      return std::nullopt;
    out[serial] = key.get<std::string>();
  }
  return out;
}

}  // namespace

std::shared_ptr<PrinterPins> PrinterPins::load(fs::path file, Work work) {
  std::shared_ptr<PrinterPins> pins(new PrinterPins(std::move(file), std::move(work)));
  if (pins->file_.empty()) {
    pins->persist_ = false;
    return pins;
  }
  std::error_code ec;
  const bool exists = fs::exists(pins->file_, ec);
  if (ec) {
    logf("Sertifika sabitleme dosyası okunamadı ({}): {}; sabitlemeler yalnız bellekte tutulacak",
         pins->file_.string(), ec.message());
    pins->persist_ = false;
    return pins;
  }
  // A file that does not exist yet is normal: the map starts empty and persist_ is left as it was.
  if (!exists) return pins;
  const auto text = readWholeFile(pins->file_);
  std::optional<std::map<std::string, std::string>> parsed;
  if (text) parsed = parsePins(text.value());
  if (parsed) {
    pins->pins_ = std::move(*parsed);
    return pins;
  }
  // Never trusted, never emptied in place: set aside for a person to look at.
  fs::path aside = pins->file_;
  aside += ".damaged";
  fs::rename(pins->file_, aside, ec);
  if (ec) {
    logf(
        "Sertifika sabitleme dosyası bozuk ve kenara alınamadı ({}): {}; sabitlemeler yalnız "
        "bellekte tutulacak",
        pins->file_.string(), ec.message());
    // The damaged file is still in place, and saving would overwrite it.
    pins->persist_ = false;
  } else {
    logf(
        "Sertifika sabitleme dosyası bozuk; {} olarak kenara alındı, yazıcı sertifikaları ilk "
        "bağlantıda yeniden sabitlenecek",
        aside.string());
  }
  return pins;
}

// A stored pin alone decides when there is one; the common name counts only on first contact, when
// it must equal the serial. With a pin "aa…", a key "bb…" gives Changed and leaves the pin as it
// is.
PinVerdict PrinterPins::check(const std::string& serial, const PeerIdentity& id) {
  PinVerdict v;
  {
    std::lock_guard lock(mu_);
    const auto it = pins_.find(serial);
    if (it != pins_.end()) {
      v = it->second == id.spkiSha256 ? PinVerdict::Known : PinVerdict::Changed;
    } else if (!serial.empty() && id.commonName == serial && isHexKey(id.spkiSha256)) {
      pins_[serial] = id.spkiSha256;
      ++version_;
      v = PinVerdict::PinnedNow;
    } else {
      v = PinVerdict::NameMismatch;
    }
    if (pinAccepted(v)) {
      refused_.erase(serial);
    } else {
      // Kept so that trust can later pin the very key that was turned down.
      refused_[serial] = id.spkiSha256;
    }
  }
  if (v == PinVerdict::PinnedNow) scheduleWrite();
  return v;
}

// Pins the key check last refused for this serial. With none refused it drops the existing pin, so
// the next connection counts as first contact; with neither, it returns false and writes nothing.
bool PrinterPins::trust(const std::string& serial) {
  {
    std::lock_guard lock(mu_);
    const auto refused = refused_.find(serial);
    if (refused != refused_.end()) {
      if (isHexKey(refused->second)) {
        pins_[serial] = refused->second;
      } else {
        pins_.erase(serial);
      }
      refused_.erase(refused);
    } else if (pins_.erase(serial) == 0) {
      return false;
    }
    ++version_;
  }
  // Called after the block above because scheduleWrite takes mu_ itself.
  scheduleWrite();
  return true;
}

std::optional<std::string> PrinterPins::pinned(const std::string& serial) const {
  std::lock_guard lock(mu_);
  const auto it = pins_.find(serial);
  if (it == pins_.end()) return std::nullopt;
  return it->second;
}

void PrinterPins::scheduleWrite() {
  {
    std::lock_guard lock(mu_);
    // A writer already running will notice the new version_ and go round again, so a second one is
    // not needed.
    if (!persist_ || writing_) return;
    writing_ = true;
  }
  // The queued work holds this reference, so the object outlives the write.
  auto self = shared_from_this();
  if (work_) {
    work_([self] { self->writeLoop(); });
  } else {
    writeLoop();
  }
}

void PrinterPins::writeLoop() {
  for (;;) {
    nlohmann::json doc;
    std::uint64_t v;
    {
      std::lock_guard lock(mu_);
      doc["pins"] = nlohmann::json::object();
      for (const auto& [serial, key] : pins_) doc["pins"][serial] = key;
      // Taken under the same lock as the copy of the pins, so v names exactly the state being
      // written.
      v = version_;
    }
    const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!replaceFileAtomically(file_, text)) {
      logf("Sertifika sabitleme dosyası yazılamadı: {}", file_.string());
    }
    std::lock_guard lock(mu_);
    // If v was 3 and trust made version_ 4 during the write, the loop saves again. Comparing and
    // clearing writing_ under one lock means a change is either seen here or starts a new writer.
    // A failed write is not repeated by itself; the next change saves the full map.
    if (version_ == v) {
      writing_ = false;
      idle_.notify_all();
      return;
    }
  }
}

// Waits for the running writer, and returns at once when there is none. Calling it on the thread
// that has yet to run the queued write would block for good.
void PrinterPins::flush() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !writing_; });
}

}  // namespace pelvu
