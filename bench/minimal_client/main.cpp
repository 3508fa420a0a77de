// The least a watcher of the same farm must do, as the yardstick the farm
// benchmark holds the program against: one thread, one bare Asio loop,
// OpenSSL reading and writing the sockets itself, every message parsed with
// nlohmann, nothing kept.
//
//   bench_minimal_client PRINTERS_FILE [--poll-active-ms 2000] [--poll-idle-ms 15000]
//                        [--release-buffers]
//
// PRINTERS_FILE holds one printer a line: "bambu IP SERIAL ACCESS_CODE" or
// "creality IP". Bambu Lab printers: MQTT 3.1.1 over TLS 1.2 on port 8883,
// the report topic subscribed and one full-report request per connection.
// Creality printers: WebSocket on port 9999, heartbeats answered with "ok",
// the printer's parameters asked for every poll (the active pace while its
// "state" is 1), its history and file list every tenth poll.
//
// Prints "empty RSS_KB" before connecting, "connected N" once every printer
// is, and "messages N" when SIGTERM or SIGINT ends it.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;

// Counts shared by both client classes. They are plain integers without a lock because every
// handler runs on the one thread inside io.run(); running the loop on a second thread would need
// atomics or a strand.
struct Totals {
  std::uint64_t messages = 0;
  int printers = 0;
  int connected = 0;
  bool announced = false;
  void oneConnected() {
    ++connected;
    // printers must be set before the first connection completes, or the test would already pass
    // at 1 >= 0 and announce too early.
    if (!announced && connected >= printers) {
      announced = true;
      std::printf("connected %d\n", connected);
      // A pipe makes stdout fully buffered, so without the flush a reader waiting for this line
      // would not see it yet.
      std::fflush(stdout);
    }
  }
};

Totals totals;
std::chrono::milliseconds pollActive{2000}, pollIdle{15000};

long rssKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line such as "VmRSS:   5120 kB" gives 5120: the 6 skips the label, strtol skips the blanks
    // and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  // Also the answer when the file cannot be opened.
  return 0;
}

// ---- MQTT packets (only what this client sends and reads)

void putLength(std::string& out, std::size_t n) {
  // Seven bits a byte, lowest first, the top bit saying that another byte follows: 321 is 65 + 2 *
  // 128 and becomes C1 02. The test stands at the end so that a length of 0 still writes its one
  // byte.
  do {
    unsigned char b = n % 128;
    n /= 128;
    if (n) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n);
}

// The length goes first as two bytes, high byte first, so "MQTT" becomes 00 04 and the letters. s
// must stay below 65536 bytes, as higher bits of the size are cut off.
void putString(std::string& out, const std::string& s) {
  out.push_back(static_cast<char>(s.size() >> 8));
  out.push_back(static_cast<char>(s.size() & 0xff));
  out += s;
}

// The body must be complete before this call, since its length is written ahead of it. The upper
// four bits of head are the packet type, the lower four its flags.
std::string packet(unsigned char head, const std::string& body) {
  std::string out(1, static_cast<char>(head));
  putLength(out, body.size());
  return out + body;
}

std::string connectPacket(const std::string& id, const std::string& user, const std::string& pass) {
  std::string b;
  putString(b, "MQTT");
  b.push_back(4);                        // 3.1.1
  b.push_back(static_cast<char>(0xC2));  // user, password, clean session
  // High byte of the two-byte keep-alive; the 60 is the low byte.
  b.push_back(0);
  b.push_back(60);  // keep-alive 60 s
  putString(b, id);
  putString(b, user);
  putString(b, pass);
  return packet(0x10, b);
}

std::string subscribePacket(const std::string& topic) {
  // The braces pick the character-list constructor, so b starts as the two bytes 00 01: packet id
  // 1, as MQTT does not allow id 0 here.
  std::string b{0, 1};
  putString(b, topic);
  // Asks for QoS 0, so reports come without a packet id and need no acknowledgement; packets()
  // relies on that when it finds the payload.
  b.push_back(0);
  return packet(0x82, b);
}

std::string publishPacket(const std::string& topic, const std::string& payload) {
  std::string b;
  putString(b, topic);
  return packet(0x30, b + payload);
}

// ---- Bambu Lab: MQTT over TLS, OpenSSL on the socket itself

class Bambu : public std::enable_shared_from_this<Bambu> {
 public:
  // ctx is borrowed and shared by all connections, so it must outlive them.
  Bambu(asio::io_context& io, SSL_CTX* ctx, std::string ip, std::string serial, std::string code)
      : sock_(io),
        ping_(io),
        ctx_(ctx),
        ip_(std::move(ip)),
        serial_(std::move(serial)),
        code_(std::move(code)) {}
  ~Bambu() {
    // ssl_ is still null when the connection never came up. SSL_free leaves the descriptor open,
    // because SSL_set_fd does not hand over its ownership; sock_ closes it.
    if (ssl_) SSL_free(ssl_);
  }

  // The object must already belong to a shared_ptr. Each pending handler holds one, and after main
  // lets go of its own these alone keep the connection alive.
  void start() {
    auto self = shared_from_this();
    sock_.async_connect(tcp::endpoint(asio::ip::make_address(ip_), 8883),
                        [self](boost::system::error_code ec) {
                          if (ec) return self->fail("connect");
                          // OpenSSL works on the descriptor directly, so a blocking socket would
                          // hold up the only thread, and with it every other printer, instead of
                          // returning WANT_READ or WANT_WRITE.
                          self->sock_.non_blocking(true);
                          self->ssl_ = SSL_new(self->ctx_);
                          SSL_set_fd(self->ssl_, static_cast<int>(self->sock_.native_handle()));
                          SSL_set_connect_state(self->ssl_);
                          self->handshake();
                        });
  }

 private:
  // Ends the connection for good, with no retry. Closing the socket and cancelling the timer
  // complete the pending waits with an error, so their handlers release the object.
  void fail(const char* what) {
    std::fprintf(stderr, "bambu %s: %s failed\n", ip_.c_str(), what);
    boost::system::error_code ignored;
    sock_.close(ignored);
    ping_.cancel();
  }

  // Readable (or closed): a one-byte peek, so a readiness that comes
  // between the last read and this wait is not missed.
  void whenReadable(void (Bambu::*next)()) {
    auto self = shared_from_this();
    sock_.async_receive(asio::buffer(peek_, 1), tcp::socket::message_peek,
                        [self, next](boost::system::error_code ec, std::size_t) {
                          // End of stream counts as readable: the next OpenSSL call then meets the
                          // close itself and the failure is reported under that step's name.
                          if (ec && ec != asio::error::eof) return self->fail("wait");
                          ((*self).*next)();
                        });
  }
  void whenWritable(void (Bambu::*next)()) {
    auto self = shared_from_this();
    sock_.async_wait(tcp::socket::wait_write, [self, next](boost::system::error_code ec) {
      if (ec) return self->fail("wait");
      ((*self).*next)();
    });
  }

  // Entered again after each wait until OpenSSL reports success or an error; ssl_ remembers how
  // far the handshake got.
  void handshake() {
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      // CONNECT has to be the first packet on the connection. The subscription waits until
      // packets() sees the answer.
      out_ += connectPacket("base-" + serial_, "bblp", code_);
      flush();
      read();
      return;
    }
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
        return whenReadable(&Bambu::handshake);
      case SSL_ERROR_WANT_WRITE:
        return whenWritable(&Bambu::handshake);
      default:
        return fail("handshake");
    }
  }

  void flush() {
    while (!out_.empty()) {
      std::size_t n = 0;
      const int r = SSL_write_ex(ssl_, out_.data(), out_.size(), &n);
      if (r == 1) {
        // With partial writes on, n may cover only the front of out_; the rest goes round the loop
        // again.
        out_.erase(0, n);
        continue;
      }
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        // A new packet or a ping may call flush() while a wait is pending. The flag keeps it to
        // one wait, whose flush() also sends whatever was appended meanwhile.
        if (!writeWaiting_) {
          writeWaiting_ = true;
          auto self = shared_from_this();
          sock_.async_wait(tcp::socket::wait_write, [self](boost::system::error_code ec) {
            self->writeWaiting_ = false;
            if (!ec) self->flush();
          });
        }
        return;
      }
      return fail("write");
    }
  }

  void read() {
    // Read until OpenSSL wants more from the socket. It may hold decrypted bytes the socket no
    // longer shows, so waiting earlier could leave a message lying there until new data came.
    for (;;) {
      std::size_t n = 0;
      const int r = SSL_read_ex(ssl_, buf_, sizeof buf_, &n);
      if (r == 1) {
        in_.append(buf_, n);
        if (!packets()) return fail("packet");
        continue;
      }
      if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) return whenReadable(&Bambu::read);
      return fail("read");
    }
  }

  // Every whole packet in in_.
  bool packets() {
    // Start of the first packet not yet handled. A packet cut off by the end of in_ stays there
    // for the next read; false is returned only when the printer refuses the login.
    std::size_t at = 0;
    for (;;) {
      if (in_.size() - at < 2) break;
      std::size_t len = 0, mul = 1, i = at + 1;
      bool whole = false;
      // The reverse of putLength: C1 02 gives 65 + 2 * 128 = 321. Four bytes are the most MQTT
      // allows, and i ends on the first byte of the body.
      for (int k = 0; k < 4 && i < in_.size(); ++k, ++i) {
        const auto b = static_cast<unsigned char>(in_[i]);
        len += (b & 127) * mul;
        mul *= 128;
        if (!(b & 128)) {
          whole = true;
          ++i;
          break;
        }
      }
      if (!whole) break;
      if (in_.size() - i < len) break;
      const auto type = static_cast<unsigned char>(in_[at]) >> 4;
      // Points into in_, so in_ must not change before the erase after the loop; the calls below
      // touch only out_.
      const char* body = in_.data() + i;
      if (type == 2) {  // CONNACK
        // The second byte is the return code, 0 meaning accepted.
        if (len < 2 || body[1] != 0) return false;
        // Subscribe before asking, so that the full report finds the subscription in place.
        out_ += subscribePacket("device/" + serial_ + "/report");
        out_ += publishPacket("device/" + serial_ + "/request",
                              R"({"pushing":{"sequence_id":"0","command":"pushall"}})");
        flush();
        schedulePing();
        // Counted only once the login is accepted, not when TCP or TLS is up.
        totals.oneConnected();
      } else if (type == 3 && len >= 2) {  // PUBLISH, QoS 0
        // With a topic of 5 bytes the payload starts at body + 7, after the two length bytes and
        // the topic.
        const std::size_t topic =
            (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
        if (2 + topic <= len) {
          // The last argument turns exceptions off: broken JSON gives a discarded value, which is
          // no object and is not counted.
          json j = json::parse(body + 2 + topic, body + len, nullptr, false);
          if (j.is_object()) ++totals.messages;
        }
      }
      // Other packet types, such as the answers to the subscription and to pings, are stepped over
      // here unread.
      at = i + len;
    }
    in_.erase(0, at);
    return true;
  }

  void schedulePing() {
    // MQTT lets the server wait one and a half times the keep-alive, here 90 s, before it drops a
    // silent client.
    ping_.expires_after(std::chrono::seconds(60));
    auto self = shared_from_this();
    ping_.async_wait([self](boost::system::error_code ec) {
      if (ec) return;
      // A ping request with an empty body. The character list keeps the zero byte, at which a
      // plain string literal would end.
      self->out_ += std::string{'\xC0', '\0'};
      self->flush();
      self->schedulePing();
    });
  }

  tcp::socket sock_;
  asio::steady_timer ping_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  std::string ip_, serial_, code_;
  // in_ holds decrypted bytes that do not yet make a whole packet, out_ plain bytes OpenSSL has
  // not yet taken.
  std::string in_, out_;
  bool writeWaiting_ = false;
  char peek_[1];
  char buf_[4096];
};

// ---- Creality: WebSocket

class Creality : public std::enable_shared_from_this<Creality> {
 public:
  Creality(asio::io_context& io, std::string ip) : ws_(io), poll_(io), ip_(std::move(ip)) {}

  void start() {
    auto self = shared_from_this();
    ws_.next_layer().async_connect(
        tcp::endpoint(asio::ip::make_address(ip_), 9999), [self](boost::system::error_code ec) {
          if (ec) return self->fail("connect");
          self->ws_.async_handshake(self->ip_ + ":9999", "/", [self](beast::error_code e) {
            if (e) return self->fail("handshake");
            // A message above 8 MiB makes the read fail, which ends the connection.
            self->ws_.read_message_max(8u << 20);
            totals.oneConnected();
            // Reading and polling run side by side from here; Beast allows one read and one write
            // in progress at once.
            self->read();
            self->pollNow();
          });
        });
  }

 private:
  void fail(const char* what) {
    std::fprintf(stderr, "creality %s: %s failed\n", ip_.c_str(), what);
    // Stops the polling chain, which would otherwise go on queueing requests.
    poll_.cancel();
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
  }

  void read() {
    auto self = shared_from_this();
    ws_.async_read(in_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->fail("read");
      const auto data = self->in_.cdata();
      // flat_buffer keeps the message in one contiguous piece, so two pointers are enough for the
      // parser.
      const char* p = static_cast<const char*>(data.data());
      json j = json::parse(p, p + data.size(), nullptr, false);
      // Emptied before the next read, which would otherwise append to this message. j holds its
      // own copies of the values.
      self->in_.consume(self->in_.size());
      if (j.is_object()) {
        ++totals.messages;
        auto mode = j.find("ModeCode");
        if (mode != j.end() && mode->is_string() && *mode == "heart_beat") {
          self->send("ok");
        } else {
          // The state may stand at the top level or inside "params"; flat points at whichever
          // object is to be searched.
          const json* flat = &j;
          auto params = j.find("params");
          if (params != j.end() && params->is_object() && params->contains("state")) {
            flat = &*params;
          }
          auto st = flat->find("state");
          // A message without a state leaves the pace as it was.
          if (st != flat->end()) {
            double v = 0;
            // Both 1 and "1" count as printing; a value that is neither number nor string leaves v
            // at 0, the idle pace.
            if (st->is_number()) v = st->get<double>();
            if (st->is_string())
              v = std::strtod(st->get_ref<const std::string&>().c_str(), nullptr);
            self->printing_ = static_cast<int>(v) == 1;
          }
        }
      }
      self->read();
    });
  }

  void send(std::string text) {
    out_.push_back(std::move(text));
    // Beast allows one write at a time. A size of 1 means nothing was in progress; otherwise
    // writeNext() takes this text up when the earlier ones are done.
    if (out_.size() == 1) writeNext();
  }
  void writeNext() {
    auto self = shared_from_this();
    ws_.text(true);
    // The buffer refers to the queued string itself, so it is popped only once the write has
    // ended. Appending to a deque does not move the elements already in it.
    ws_.async_write(asio::buffer(out_.front()), [self](beast::error_code ec, std::size_t) {
      self->out_.pop_front();
      if (ec) return;
      if (!self->out_.empty()) self->writeNext();
    });
  }

  void pollNow() {
    auto req = [](const char* name) {
      return std::string(R"({"method":"get","params":{")") + name + R"(":1}})";
    };
    send(req("ReqPrinterPara"));
    // cycle_ starts at 0, so the first poll asks for these too, then the eleventh, and so on.
    if (cycle_ % 10 == 0) {
      send(req("reqHistory"));
      send(req("reqGcodeFile"));
    }
    ++cycle_;
    // The pace is chosen when the timer is set, so a change of state takes effect from the
    // following poll.
    poll_.expires_after(printing_ ? pollActive : pollIdle);
    auto self = shared_from_this();
    poll_.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->pollNow();
    });
  }

  ws::stream<tcp::socket> ws_;
  asio::steady_timer poll_;
  std::string ip_;
  beast::flat_buffer in_;
  std::deque<std::string> out_;
  // True until a state arrives, so the first wait uses the active pace.
  bool printing_ = true;
  unsigned cycle_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: bench_minimal_client PRINTERS_FILE [--poll-active-ms N] "
                 "[--poll-idle-ms N] [--release-buffers]\n");
    return 2;
  }
  bool release = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--release-buffers") {
      release = true;
    } else if ((a == "--poll-active-ms" || a == "--poll-idle-ms") && i + 1 < argc) {
      const auto ms = std::chrono::milliseconds(std::strtol(argv[++i], nullptr, 10));
      (a == "--poll-active-ms" ? pollActive : pollIdle) = ms;
    } else {
      // A pace option without a value after it ends here as well.
      std::fprintf(stderr, "bench_minimal_client: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::ifstream list(argv[1]);
  std::vector<std::vector<std::string>> printers;
  for (std::string line; std::getline(list, line);) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    // Blank lines and lines with another shape are skipped and do not count towards the total.
    if ((f.size() == 4 && f[0] == "bambu") || (f.size() == 2 && f[0] == "creality")) {
      printers.push_back(std::move(f));
    }
  }
  totals.printers = static_cast<int>(printers.size());

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // flush() needs both: it accepts short writes, and between a failed write and its retry out_ may
  // grow and move in memory.
  long mode = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER;
  // Idle connections then give their record buffers back, saving memory at the price of allocating
  // them again.
  if (release) mode |= SSL_MODE_RELEASE_BUFFERS;
  SSL_CTX_set_mode(ctx, mode);

  asio::io_context io(1);
  asio::signal_set stop(io, SIGTERM, SIGINT);
  // Makes io.run() return. This pending wait also keeps the loop running when every connection has
  // failed.
  stop.async_wait([&](boost::system::error_code, int) { io.stop(); });

  // Taken after the shared TLS context is made and before any connection, so later growth is the
  // connections' own.
  std::printf("empty %ld\n", rssKB());
  std::fflush(stdout);
  for (const auto& p : printers) {
    if (p[0] == "bambu") {
      std::make_shared<Bambu>(io, ctx, p[1], p[2], p[3])->start();
    } else {
      std::make_shared<Creality>(io, p[1])->start();
    }
  }
  // Without printers no handler would ever announce, and whoever waits for the line would wait
  // forever.
  if (printers.empty()) totals.oneConnected();
  io.run();
  std::printf("messages %llu\n", static_cast<unsigned long long>(totals.messages));
  // Needed because std::_Exit runs no destructors and need not write out buffered output.
  std::fflush(stdout);
  // The connections are let go with the process.
  std::_Exit(0);
}
