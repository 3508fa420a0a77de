// Many printers' storage behind one implicit-TLS FTP server: one thread for
// them all and one acceptor per printer address, all on the same port (990,
// as the printers serve), files kept in memory per address. Login is "bblp" with
// the printer's access code. It speaks what the program's client asks for
// (USER, PASS, PBSZ, PROT, TYPE, PWD, CWD, PASV, SIZE, RETR, LIST, NLST,
// QUIT, NOOP; anything else is 502); data connections are TLS (TLS 1.2 at
// most, like the printers) on a passive port of the same address, taken
// only from the control connection's host; they may resume the control
// connection's TLS session but need not. Bounded: command lines of 8 KiB,
// connections per address, idle time (setLimits).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"

namespace pelvu::peers {

class FarmFtps {
 public:
  FarmFtps();
  ~FarmFtps();  // stops
  FarmFtps(const FarmFtps&) = delete;
  FarmFtps& operator=(const FarmFtps&) = delete;

  // Why it cannot serve on that port here (a port below 1024 needs root), or "".
  static std::string unavailable(std::uint16_t port = 990);

  // Before Start: control connections at once per address (more are told
  // 421 and closed), and how long a connection may stay silent (no command,
  // no data moving) before it is closed.
  void setLimits(int maxPerAddress, std::chrono::milliseconds idle);

  // A printer's storage on address; before or after Start. Adding an address
  // again changes its access code. With a serial the address shows that
  // printer's certificate (peers::printerCert), as its MQTT service does.
  Result<void> addPrinter(const std::string& address, const std::string& accessCode,
                          const std::string& serial = {});
  // Binds every added address and serves on a thread of its own. Port 0:
  // the first address gets a free port and the others the same one.
  Result<void> Start(std::uint16_t port = 990);
  void Stop();
  std::uint16_t port() const;  // after Start

  // path is absolute ("/cache/kutu.gcode.3mf"); safe from any thread, and a
  // transfer already running keeps sending what it started with. An address
  // not added is ignored.
  void putFile(const std::string& address, const std::string& path, std::string content);
  void removeFile(const std::string& address, const std::string& path);
  // Offline: closes the address's connections and refuses new ones (the
  // listener is closed); online again: listens again.
  void setOffline(const std::string& address, bool offline);

  int controlConnections() const;  // accepted so far, every address
  int transfers() const;           // RETR transfers completed
  // Data connections that resumed their control connection's TLS session.
  int resumedDataConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelvu::peers
