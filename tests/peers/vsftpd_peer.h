// The real vsftpd serving a folder of job files the way the printers do:
// implicit TLS on port 990 of a loopback address of its own, TLS 1.2 at most,
// passive mode, protected data connections that must resume the control
// connection's TLS session, user "bblp" whose password is the access code.
//
// Needs root (port 990, a private mount namespace in which a passwd/shadow
// pair with the "bblp" user is bind-mounted); Start says so otherwise, and
// the system's own users stay untouched.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"

namespace pelvu::peers {

struct VsftpdPeerOptions {
  std::string address;  // empty: a free 127.0.x.y with port 990 unused
  std::string accessCode = "12345678";
  // The printer whose certificate it shows (peers::printerCert, RSA), as
  // its MQTT stand-in does; empty: a certificate of its own.
  std::string serial;
};

class VsftpdPeer {
 public:
  explicit VsftpdPeer(VsftpdPeerOptions opts = {});
  ~VsftpdPeer();
  VsftpdPeer(const VsftpdPeer&) = delete;
  VsftpdPeer& operator=(const VsftpdPeer&) = delete;

  // Why this machine cannot run the server (not root, vsftpd or unshare
  // missing), or empty when it can.
  static std::string unavailableReason();

  Result<void> Start();  // returns once the server accepts connections
  void Stop();

  const std::string& address() const;
  // The folder served as "/"; files put here (and in "cache/") can be fetched.
  const std::filesystem::path& root() const;
  // Writes a file readable by the server under root (path relative, "/" separated).
  void putFile(const std::string& path, const std::string& content);
  // The server's own log (protocol lines and errors).
  std::string log() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelvu::peers
