// Pinned printer certificates. A Bambu Lab printer's certificate names its
// serial (the subject's common name) and is signed by the maker's own
// authority, which the program does not hold. So the first certificate a
// printer shows is accepted only when it names the printer's serial, and the
// SHA-256 of its public key (SPKI) is kept per serial in a file of the data
// folder; later connections, MQTT and FTPS alike, accept only that key.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;

namespace pelvu {

// What the program looks at in a printer's certificate.
struct PeerIdentity {
  std::string commonName;  // the subject's CN, "" when it has none
  std::string spkiSha256;  // lower-case hex of SHA-256 over the DER SubjectPublicKeyInfo
};

// The identity of the certificate the peer of a finished handshake showed;
// none when it showed none.
std::optional<PeerIdentity> peerIdentity(SSL* ssl);

enum class PinVerdict {
  Known,         // the pinned key
  PinnedNow,     // first use: the name matched, the key is pinned from now on
  Changed,       // another key than the pinned one
  NameMismatch,  // first use, and the certificate names another serial
};

inline bool pinAccepted(PinVerdict v) {
  return v == PinVerdict::Known || v == PinVerdict::PinnedNow;
}

// The problem text a printer's summary carries while its certificate is refused.
inline constexpr std::string_view kCertChangedProblem =
    "Yazıcı sertifikası değişti: bağlantı kesildi, erişim kodu gönderilmedi. Yazıcının ana "
    "kartı değiştiyse ya da yazıcı sıfırlandıysa panelde “Yeni sertifikayı kabul et” ile "
    "onaylayın; "
    "değilse yazıcının ağ adresini ve ağınızı kontrol edin.";

class PrinterPins : public std::enable_shared_from_this<PrinterPins> {
 public:
  using Work = std::function<void(std::function<void()>)>;

  // Reads the pin file (absent: no pins yet). A file that cannot be read
  // or understood is never trusted and never overwritten: a damaged one is
  // renamed aside (".damaged" appended) with a log line and the program
  // starts without pins; one that cannot even be renamed stays as it is,
  // and the pins are then kept in memory only. An empty path keeps them in
  // memory only. Writes run through work (the worker pool) when given.
  static std::shared_ptr<PrinterPins> load(std::filesystem::path file, Work work = {});

  // Decides about one certificate of the printer with this serial, pinning
  // its key at first use when its name matches. Safe from any thread.
  PinVerdict check(const std::string& serial, const PeerIdentity& id);
  // The user accepts the certificate last refused for serial: its key is
  // pinned (name or not). Without a refused one the pin is forgotten, so the
  // next certificate is taken at first use again. Returns whether anything changed.
  bool trust(const std::string& serial);
  std::optional<std::string> pinned(const std::string& serial) const;
  // Blocks until every change so far is on disk (tests, orderly stop).
  void flush();

 private:
  PrinterPins(std::filesystem::path file, Work work)
      : file_(std::move(file)), work_(std::move(work)) {}
  // Called after a change, without mu_: starts a write unless one runs.
  void scheduleWrite();
  void writeLoop();

  std::filesystem::path file_;
  Work work_;
  bool persist_ = true;

  mutable std::mutex mu_;  // leaf: guards the maps and the write bookkeeping
  std::map<std::string, std::string> pins_;
  std::map<std::string, std::string> refused_;  // serial -> key last refused
  std::uint64_t version_ = 0;                   // changes made
  bool writing_ = false;                        // a write is queued or running
  std::condition_variable idle_;
};

}  // namespace pelvu
