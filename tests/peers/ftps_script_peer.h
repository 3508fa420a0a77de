// A scripted FTP server with implicit TLS on a loopback address, for what a
// real server will not do on request: multi-line replies, odd PASV replies,
// cut transfers, silence mid-reply, dripping bytes, endless lines, listings
// with line breaks in names. It records every command line it receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace pelvu::peers {

struct ScriptPeerOptions {
  std::string address = "127.0.0.1";
  std::string accessCode = "12345678";
  // Sent after the handshake; lines separated by "\r\n" (the last one gets
  // its line end added).
  std::string greeting = "220 Bambu FTP ready";
  bool greet = true;  // false: the greeting never comes
  std::string loginReply = "230 Logged in";
  // The reply to PASV for a data listener on port; empty: the usual
  // "227 Entering Passive Mode (127,0,0,1,p1,p2)." with the real address.
  std::function<std::string(std::uint16_t port)> pasvReply;
  std::map<std::string, std::string> files;     // path -> content (RETR)
  std::map<std::string, std::string> listings;  // directory -> NLST text
  // RETR data connections close without a TLS close after this many bytes.
  std::size_t cutAfter = SIZE_MAX;
  // After a command beginning with stallOn, stallText is sent and then
  // nothing more on that connection.
  std::string stallOn;
  std::string stallText;
  // Every byte of every reply is sent on its own after this pause (0: off).
  std::chrono::milliseconds drip{0};
  // The same for the data of every transfer.
  std::chrono::milliseconds dataDrip{0};
};

class FtpsScriptPeer {
 public:
  explicit FtpsScriptPeer(ScriptPeerOptions opts);
  ~FtpsScriptPeer();
  FtpsScriptPeer(const FtpsScriptPeer&) = delete;
  FtpsScriptPeer& operator=(const FtpsScriptPeer&) = delete;

  Result<void> Start();  // binds any free port and serves on a thread of its own
  void Stop();

  std::uint16_t port() const;
  const std::string& address() const;
  std::vector<std::string> commands() const;  // every command line so far, in order
  int connections() const;                    // control connections accepted
  int dataConnections() const;                // data connections accepted
  int maxConcurrent() const;                  // most control connections open at once
  // For each command of commands(), the control connection (1-based) it came on.
  std::vector<int> commandConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelvu::peers
