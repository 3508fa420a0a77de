// A minimal FTP client with implicit TLS for the printers' job files: it logs
// in, lists and retrieves, always in passive mode with protected data
// connections, and never writes, deletes or renames anything.
//
// The client is blocking: each connection runs its own small io_context on
// the calling thread, so it belongs on the worker pool, never on a loop
// thread. Every wait has an overall deadline (a server that drips one byte a
// second still ends on time), and a cancelled fetch closes its sockets within
// a fraction of a second.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/timings.h"
#include "jobfile/byte_reader.h"

typedef struct ssl_st SSL;

namespace re2 {
class RE2;
}

namespace pelvu {

// Set from any thread to make a running fetch give up at its next step.
class FetchToken {
 public:
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

struct FtpsOptions {
  std::uint16_t port = 990;  // the printers' implicit-TLS port
  // Client context: no verification, TLS 1.2 at most, session caching on.
  std::shared_ptr<boost::asio::ssl::context> tls;
  Timings timings;
  std::shared_ptr<const FetchToken> token;  // may be empty
  // Decides about the printer's certificate after the control connection's
  // handshake; false closes it before the access code is sent. May be empty.
  std::function<bool(SSL*)> checkPeer;
};

// "(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)": the address and port of a passive
// data connection in a 227 reply.
const re2::RE2& pasvRe();

// The data port a 227 reply names, or no value (no six numbers, a number
// above 255, or port 0).
std::optional<std::uint16_t> pasvPort(std::string_view reply);

// Longest reply line read from the control connection; a longer one is an error.
inline constexpr std::size_t kMaxReplyLine = 8192;

class FtpsConn {
 public:
  struct StreamResult {
    bool transferred = false;
    Result<void> status;  // the transport error, or the consumer's
  };
  struct TransferResult {
    std::string bytes;
    Result<void> status;  // may fail while bytes hold what arrived before
  };
  // Receives the decrypted data stream; reads until it has what it needs.
  using Consumer = std::function<Result<void>(ByteReader&)>;

  ~FtpsConn();
  FtpsConn(const FtpsConn&) = delete;
  FtpsConn& operator=(const FtpsConn&) = delete;

  // Connects to host (the implicit-TLS port of opts), handshakes and reads
  // the greeting. Any greeting is accepted.
  static Result<std::unique_ptr<FtpsConn>> ftpsDial(const std::string& host, FtpsOptions opts);

  // One reply: the first line that is not an intermediate line of a
  // multi-line reply ("230-…"), without its line end.
  Result<std::string> reply();
  // Sends one command line and reads its reply. A text holding a line break
  // (or a NUL) is never sent.
  Result<std::string> cmd(std::string_view text);
  // USER bblp, PASS <access code> (must be answered 230), TYPE I, PBSZ 0, PROT P.
  Result<void> login(std::string_view accessCode);
  // PASV, a data connection to the control connection's host, the command;
  // when the server answers 150 or 125 the consumer reads the data.
  StreamResult stream(std::string_view command, const Consumer& consume);
  // stream() into memory, never more than maxBytes (more is an error).
  TransferResult transfer(std::string_view command, std::size_t maxBytes);

  // Closes the control connection (also done by the destructor).
  void close();

 private:
  struct Impl;
  explicit FtpsConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelvu
