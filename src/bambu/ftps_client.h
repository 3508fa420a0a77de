// A minimal FTP client with implicit TLS for the printers' job files: it logs
// in, lists and retrieves, always in passive mode with protected data
// connections, and never writes, deletes or renames anything.
//
// The client runs on the program's loop as C++20 coroutines: every operation
// is an awaitable that runs on the executor of the coroutine that awaits it,
// which must be a strand (or a loop of one thread), the same for every
// operation of one connection. Nothing blocks and no thread is its own. Every
// step has a deadline through the timer source (a server that drips one byte
// a second still ends on time), and a cancelled fetch closes its sockets at
// once, whatever it is waiting for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bambu/bambu_timings.h"
#include "core/result.h"
#include "core/timers.h"

typedef struct ssl_st SSL;

namespace re2 {
class RE2;
}

namespace pelvu {

// Set from any thread to make a running fetch give up: every connection
// that watches the token closes its sockets at once.
class FetchToken {
 public:
  // Marks the token and runs every watcher once, on the calling thread.
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

  // Runs fn once when the token is cancelled (at once, on this thread, when
  // it already is). fn must be quick and must not call back into the token.
  // The id stops the watch (unwatch); 0 when fn already ran.
  std::uint64_t watch(std::function<void()> fn) const;
  void unwatch(std::uint64_t id) const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  mutable std::map<std::uint64_t, std::function<void()>> watchers_;
  mutable std::uint64_t next_ = 1;
};

struct FtpsOptions {
  std::uint16_t port = 990;  // the printers' implicit-TLS port
  // Client context: no verification, TLS 1.2 at most (the data connection
  // is handed the control connection's session; no cache is needed).
  std::shared_ptr<boost::asio::ssl::context> tls;
  FtpsTimings timings;
  // Where the deadlines of every step are kept; Asio's steady timers when empty.
  std::shared_ptr<Timers> timers;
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

template <typename T>
using Task = boost::asio::awaitable<T>;

// Bytes kept in blocks of at most kBlock bytes: a file of many megabytes
// arrives without a large reallocation (and its copy) on the loop, and is
// read in place from its blocks.
class ByteBlocks {
 public:
  static constexpr std::size_t kBlock = std::size_t{256} << 10;

  void append(std::string_view piece);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();
  std::vector<std::string_view> views() const;
  std::string joined() const;

 private:
  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
};

class FtpsConn {
 public:
  struct StreamResult {
    bool transferred = false;
    Result<void> status;  // the transport error, or the sink's
  };
  struct TransferResult {
    std::string bytes;
    Result<void> status;  // may fail while bytes hold what arrived before
  };
  struct BlocksResult {
    ByteBlocks bytes;
    Result<void> status;  // likewise
  };
  // Receives the decrypted data piece by piece as it arrives, on the
  // connection's executor: true for more, false when it has what it needs
  // (the transfer ends without an error), or an error that ends it.
  using Sink = std::function<Result<bool>(std::string_view)>;
  // The same as a coroutine: the next piece is read only once it has
  // resumed, so a sink that hands the data to other work holds at most what
  // it gathered itself.
  using AwaitingSink = std::function<Task<Result<bool>>(std::string_view)>;

  ~FtpsConn();
  FtpsConn(const FtpsConn&) = delete;
  FtpsConn& operator=(const FtpsConn&) = delete;

  // Connects to host (the implicit-TLS port of opts), handshakes, lets
  // opts.checkPeer decide about the certificate and reads the greeting. Any
  // greeting is accepted.
  static Task<Result<std::unique_ptr<FtpsConn>>> ftpsDial(std::string host, FtpsOptions opts);

  // One reply: the first line that is not an intermediate line of a
  // multi-line reply ("230-…"), without its line end.
  Task<Result<std::string>> reply();
  // Sends one command line and reads its reply. A text holding a line break
  // (or a NUL) is never sent.
  Task<Result<std::string>> cmd(std::string text);
  // USER bblp, PASS <access code> (must be answered 230), TYPE I, PBSZ 0, PROT P.
  Task<Result<void>> login(std::string accessCode);
  // PASV, a data connection to the control connection's host, the command;
  // when the server answers 150 or 125 the sink receives the data.
  Task<StreamResult> stream(std::string command, Sink sink);
  Task<StreamResult> streamAwaiting(std::string command, AwaitingSink sink);
  // stream() into memory, never more than maxBytes (more is an error and
  // hands over nothing).
  Task<TransferResult> transfer(std::string command, std::size_t maxBytes);
  // The same into blocks, for files of many megabytes.
  Task<BlocksResult> transferBlocks(std::string command, std::size_t maxBytes);

  // Closes the control connection (also done by the destructor).
  void close();

 private:
  struct Impl;
  explicit FtpsConn(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelvu
