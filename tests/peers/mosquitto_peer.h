// A real mosquitto 2.0 broker standing in for a Bambu Lab printer's MQTT
// service: TLS on port 8883 of a loopback address of its own, a certificate
// made with openssl at start (common name = the printer's serial), user
// "bblp" with the access code, anonymous access off, TLS 1.2 at most.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"

namespace pelvu::test {
class Process;
class TempDir;
}  // namespace pelvu::test

namespace pelvu::peers {

struct MosquittoOptions {
  std::string address;  // empty: a free 127.0.x.y of this run
  std::uint16_t port = 8883;
  std::string serial = "01P00A000000001";
  std::string accessCode = "12345678";
  // Common name of the broker's certificate; empty: the serial, as printers do.
  std::string certName;
  // The printer's own certificate (peers::printerCert, shared with its FTPS
  // stand-in) unless freshKey: then a new key of its own, as a replaced
  // printer or another device at its address would show.
  bool freshKey = false;
  bool rsa = false;  // RSA key (a printer whose FTPS stand-in is vsftpd)
};

class MosquittoPeer {
 public:
  explicit MosquittoPeer(MosquittoOptions o = {});
  ~MosquittoPeer();
  MosquittoPeer(const MosquittoPeer&) = delete;
  MosquittoPeer& operator=(const MosquittoPeer&) = delete;

  // Why the broker cannot run here (no mosquitto or openssl), or "".
  static std::string unavailable();

  // Makes the files, starts the broker and waits until it accepts TCP.
  Result<void> Start();
  // Kills the broker (connections break at once, as when a printer reboots).
  void Stop();
  // Starts it again on the same address with the same files.
  Result<void> Restart();

  const std::string& address() const { return o_.address; }
  std::uint16_t port() const { return o_.port; }
  const std::string& serial() const { return o_.serial; }
  const std::string& accessCode() const { return o_.accessCode; }
  std::string uri() const { return "ssl://" + o_.address + ":" + std::to_string(o_.port); }
  std::filesystem::path logFile() const;
  // How many clients got past CONNECT (the broker's "New client connected").
  int clientsConnected() const;
  // How many messages clients whose identifier begins with clientPrefix
  // published to topic, from the broker's own log (across restarts).
  int publishesTo(const std::string& topic, const std::string& clientPrefix) const;

 private:
  Result<void> prepare();
  Result<void> launch();

  MosquittoOptions o_;
  std::unique_ptr<test::TempDir> dir_;
  std::unique_ptr<test::Process> proc_;
  bool prepared_ = false;
};

// An OpenSSL configuration file's text that caps TLS at 1.2, as printers
// speak it; mosquitto reads it through OPENSSL_CONF.
std::string tls12OpensslConf();

// A loopback address of this run whose port is free (127.0.x.y, x.y from the
// process id and a counter), so several brokers run side by side.
std::string freeLoopbackAddress(std::uint16_t port);

}  // namespace pelvu::peers
