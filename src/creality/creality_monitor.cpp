#include "creality/creality_monitor.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/log.h"
#include "creality/creality_job.h"
#include "creality/creality_messages.h"
#include "creality/frame_stream.h"
#include "events/event_sink.h"
#include "watch/connection_life.h"
#include "watch/monitor_common.h"

namespace pelvu {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// Writes waiting on one connection at most; a peer that stops reading makes
// later requests and heartbeat answers fall away instead of piling up.
constexpr std::size_t kMaxQueuedWrites = 32;
// The shortest poll wait, whatever the settings say: a zero or negative
// interval must not turn polling into a busy loop.
constexpr std::chrono::milliseconds kMinPollWait{10};
// A read buffer that grew this large for one big message is given back.
constexpr std::size_t kKeepReadBuffer = std::size_t{1} << 20;
// The silence check looks this many times per silence limit, and closes the
// connection at the check that finds the last (kSilenceChecks - 1) periods
// empty: after between 3/4 of the limit and the whole limit of silence.
constexpr int kSilenceChecks = 4;

class CrealityMonitor final : public Monitor, public std::enable_shared_from_this<CrealityMonitor> {
 public:
  CrealityMonitor(const PrinterInfo& p, CrealityContext ctx)
      : ctx_(std::move(ctx)),
        common_(ctx_, kCrealityLabel, ctx_.crealityConnection),
        ex_(common_.strand()) {
    model_.p = p;
    common_.publish(common_.draft(summaryLocked()));
  }

  PrinterInfo Printer() const override {
    std::lock_guard lock(mu_);
    return model_.p;
  }

  void SetPrinter(const PrinterInfo& p) override {
    std::optional<SummaryDraft> draft;
    {
      std::lock_guard lock(mu_);
      model_.p = p;
      draft = common_.draft(summaryLocked());
    }
    common_.publish(std::move(draft));
  }

  void Start() override {
    if (!common_.start()) return;
    boost::asio::post(ex_, [self = shared_from_this()] {
      if (!self->common_.stopped()) self->connect();
    });
  }

  void Stop() override {
    if (!common_.stop()) return;
    boost::asio::post(ex_, [self = shared_from_this()] {
      self->reconnect_.cancel();
      if (auto s = self->session_) self->endSession(s, {});
      std::optional<SummaryDraft> draft;
      {
        std::lock_guard lock(self->mu_);
        self->model_.connected = false;
        draft = self->common_.draft(self->summaryLocked());
      }
      self->common_.publish(std::move(draft));
    });
  }

  // The summary as last published: readers (the panel, the tray) never wait
  // on the monitor's lock, nor on an event being written.
  Value Summary() const override { return SummaryShared()->value(); }
  std::shared_ptr<const SummaryView> SummaryShared() const override {
    if (auto v = common_.view()) return v;
    std::lock_guard lock(mu_);
    return makeSummaryView(summaryLocked(), common_.lastSeen());
  }

 private:
  // One connection attempt and, once open, the connection itself.
  struct Session {
    explicit Session(const boost::asio::any_io_executor& ex) : ws(ex), resolver(ex) {}
    websocket::stream<FrameStream> ws;
    websocket::response_type answer;  // the printer's answer to the opening request
    tcp::resolver resolver;
    beast::flat_buffer buf;
    std::deque<std::string> out;  // text messages waiting to be written, front first
    bool writing = false;
    bool open = false;  // the opening handshake is done
    bool ended = false;
    bool timedOut = false;
    bool tcpUp = false;    // the TCP connection is made
    bool heard = false;    // a message arrived since the last silence check
    int silentChecks = 0;  // checks in a row that found nothing
    TimerHandle deadline;
    TimerHandle poll;
    TimerHandle silence;
  };
  using SessionPtr = std::shared_ptr<Session>;

  // ---- connection task (all on the strand)

  void connect() {
    auto s = std::make_shared<Session>(ex_);
    session_ = s;
    std::string ip;
    {
      std::lock_guard lock(mu_);
      ip = model_.p.ip;
    }
    auto self = shared_from_this();
    s->deadline = ctx_.timers->after(ex_, common_.timings().connectTimeout, [self, s] {
      if (s->open || s->ended) return;
      s->timedOut = true;
      abort(*s);
    });

    const std::string host =
        ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;  // an IPv6 address
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(ip, ec);
    if (!ec) {
      s->ws.next_layer().socket().async_connect(
          tcp::endpoint(addr, kCrealityPort),
          [self, s, host](const boost::system::error_code& e) { self->onTcp(s, e, host); });
      return;
    }
    s->resolver.async_resolve(
        ip, std::to_string(kCrealityPort),
        [self, s, host](const boost::system::error_code& e, const tcp::resolver::results_type& r) {
          if (e) return self->fail(s, e, ConnFailure::NoAnswer);
          boost::asio::async_connect(
              s->ws.next_layer().socket(), r,
              [self, s, host](const boost::system::error_code& e2, const tcp::endpoint&) {
                self->onTcp(s, e2, host);
              });
        });
  }

  void onTcp(const SessionPtr& s, const boost::system::error_code& ec, const std::string& host) {
    if (s->ended) return;
    if (ec) return fail(s, ec, ConnFailure::NoAnswer);
    s->tcpUp = true;
    s->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                     websocket::stream_base::none(), false});
    // The opening request carries only what the protocol needs.
    s->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    s->ws.read_message_max(kCrealityMaxMessage);
    // Our messages are a few dozen bytes (the requests, "ok"): a small mask
    // buffer rather than 4 KiB held by every connection, each message one
    // frame whatever its length.
    s->ws.write_buffer_bytes(256);
    s->ws.auto_fragment(false);
    s->ws.async_handshake(s->answer, host + ":" + std::to_string(kCrealityPort), "/",
                          [self = shared_from_this(), s](const boost::system::error_code& e) {
                            self->onHandshake(s, e);
                          });
  }

  void onHandshake(const SessionPtr& s, const boost::system::error_code& ec) {
    if (s->ended) return;
    if (ec) return fail(s, ec, ConnFailure::Refused);
    // Nothing was asked for beyond the protocol itself: an answer that
    // chose an extension or a subprotocol fails the connection.
    const auto& a = s->answer;
    if (a.count(beast::http::field::sec_websocket_extensions) > 0 ||
        a.count(beast::http::field::sec_websocket_protocol) > 0) {
      return endSession(s, {ConnFailure::Refused,
                            "yazıcı istenmeyen bir WebSocket uzantısı ya da alt protokolü seçti"});
    }
    s->answer = {};
    s->deadline.cancel();
    s->open = true;
    std::string name;
    {
      std::lock_guard lock(mu_);
      name = model_.p.name;
    }
    common_.connected(name);
    std::optional<SummaryDraft> draft;
    {
      std::lock_guard lock(mu_);
      model_.connected = true;
      reported_ = false;
      problem_.clear();
      draft = common_.draft(summaryLocked());
    }
    common_.publish(std::move(draft));
    ctx_.changed();
    poll(s, 0);
    watchSilence(s);
    readNext(s);
  }

  // How long a connection may stay silent.
  std::chrono::nanoseconds silenceLimit() const {
    const auto polls = 3 * std::max(ctx_.params.pollActive, ctx_.params.pollIdle);
    return std::max<std::chrono::nanoseconds>(common_.timings().liveness, polls);
  }

  void watchSilence(const SessionPtr& s) {
    if (s->ended) return;
    const auto every =
        std::max<std::chrono::nanoseconds>(silenceLimit() / kSilenceChecks, kMinPollWait);
    s->silence = ctx_.timers->after(ex_, every, [self = shared_from_this(), s] {
      if (s->ended) return;
      s->silentChecks = s->heard ? 0 : s->silentChecks + 1;
      s->heard = false;
      if (s->silentChecks >= kSilenceChecks - 1) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(self->silenceLimit());
        return self->endSession(
            s, {ConnFailure::Lost,
                fmt::format("yazıcı {} sn içinde hiçbir şey göndermedi", secs.count())});
      }
      self->watchSilence(s);
    });
  }

  void fail(const SessionPtr& s, const boost::system::error_code& ec, ConnFailure kind) {
    if (s->timedOut) {
      return endSession(s, {s->tcpUp ? ConnFailure::TimedOut : ConnFailure::NoAnswer,
                            "bağlantı zaman aşımına uğradı"});
    }
    endSession(s, {kind, ec.message()});
  }

  static void abort(Session& s) {
    boost::system::error_code ignored;
    s.resolver.cancel();
    // At once, without a closing handshake.
    s.ws.next_layer().socket().close(ignored);
  }

  // Ends the session (once): closes the connection, stops its poll, and
  // unless the monitor was stopped logs the reason and waits to reconnect.
  void endSession(const SessionPtr& s, const ConnectionFailure& reason) {
    if (s->ended) return;
    s->ended = true;
    s->deadline.cancel();
    s->poll.cancel();
    s->silence.cancel();
    // The message being written stays until its write has completed.
    if (!s->writing) s->out.clear();
    abort(*s);
    if (session_ == s) session_.reset();
    std::string name;
    std::optional<SummaryDraft> draft;
    {
      std::lock_guard lock(mu_);
      model_.connected = false;
      name = model_.p.name;
      draft = common_.draft(summaryLocked());
    }
    common_.publish(std::move(draft));
    if (common_.stopped()) {
      ctx_.changed();
      return;
    }
    const auto wait = common_.failed(reason, name);
    {
      std::lock_guard lock(mu_);
      problem_ = common_.problem();
      draft = common_.draft(summaryLocked());
    }
    common_.publish(std::move(draft));
    ctx_.changed();
    scheduleReconnect(wait);
  }

  void scheduleReconnect(std::chrono::nanoseconds wait) {
    reconnect_ = ctx_.timers->after(ex_, wait, [self = shared_from_this()] {
      if (self->common_.stopped()) return;
      self->connect();
    });
  }

  // ---- reading

  void readNext(const SessionPtr& s) {
    s->ws.async_read(s->buf, [self = shared_from_this(), s](const boost::system::error_code& ec,
                                                            std::size_t) { self->onRead(s, ec); });
  }

  void onRead(const SessionPtr& s, const boost::system::error_code& ec) {
    if (s->ended) return;
    if (ec) return endSession(s, {ConnFailure::Lost, ec.message()});
    s->heard = true;  // any message, a heartbeat too
    // Every data message arrives labelled binary (see FrameStream); what the
    // printer sent as text is read as text, valid UTF-8 or not.
    if (s->ws.next_layer().takeWasText()) {
      const auto data = s->buf.data();
      onText(s, std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    s->buf.consume(s->buf.size());
    if (s->buf.capacity() > kKeepReadBuffer) s->buf.shrink_to_fit();
    if (!s->ended) readNext(s);
  }

  void onText(const SessionPtr& s, std::string_view text) {
    CrealityText t = classifyCrealityText(text);
    if (t.kind == CrealityText::Kind::Ignore) return;
    if (t.kind == CrealityText::Kind::Heartbeat) {
      send(s, std::string(kHeartbeatAnswer));
      return;
    }
    const SysTime now = ctx_.clock->now();
    CrealityRaised raised;
    std::string id;
    std::optional<SummaryDraft> draft;
    {
      std::lock_guard lock(mu_);
      model_.lastSeen = now;
      const bool first = !reported_;  // the first on this connection ends "connecting"
      reported_ = true;
      // A message that changes nothing stored (a poll answer repeating what
      // the printer pushed) raises nothing and shows nothing new: detection
      // compares codes that have not moved.
      bool changed = false;
      const bool kept = mergeCrealityMessage(model_.st, t.msg, &changed);
      if (kept && (changed || !model_.prev) && ctx_.hub) {
        raised = crealityDetect(model_, now, ctx_.timings.crealityLiveEvery);
        id = model_.p.id;
      }
      if (changed || first) draft = common_.draft(summaryLocked());
    }
    // The summary's text is made outside the lock. The time of the message
    // follows it, so a reader who sees that time sees what the message
    // changed (a first message ends "connecting").
    const bool shown = draft && common_.publish(std::move(*draft));
    common_.seen(now);
    // Events are written (and flushed) outside the lock, on the strand.
    const bool any = !raised.empty();
    if (any) crealityRaise(*ctx_.hub, id, std::move(raised));
    if (shown || any) ctx_.changed();
  }

  // ---- writing: one write at a time, in order

  void send(const SessionPtr& s, std::string text) {
    if (s->ended || !s->open || s->out.size() >= kMaxQueuedWrites) return;
    s->out.push_back(std::move(text));
    if (!s->writing) writeNext(s);
  }

  void writeNext(const SessionPtr& s) {
    s->writing = true;
    s->ws.text(true);
    s->ws.async_write(
        boost::asio::buffer(s->out.front()),
        [self = shared_from_this(), s](const boost::system::error_code& ec, std::size_t) {
          s->writing = false;
          // A failed write is left to the read loop to notice.
          if (ec || s->ended) {
            s->out.clear();
            return;
          }
          s->out.pop_front();
          if (!s->out.empty()) self->writeNext(s);
        });
  }

  // ---- poll task

  void poll(const SessionPtr& s, std::uint64_t cycle) {
    if (s->ended) return;
    send(s, crealityRequest(kReqPrinterPara));
    if (cycle % 10 == 0) {
      send(s, crealityRequest(kReqHistory));
      send(s, crealityRequest(kReqGcodeFile));
    }
    std::int64_t code = 0;
    {
      std::lock_guard lock(mu_);
      code = model_.st.fields.state;
    }
    auto wait = code == 1 ? ctx_.params.pollActive : ctx_.params.pollIdle;
    wait = std::max<std::chrono::nanoseconds>(wait, kMinPollWait);
    s->poll = ctx_.timers->after(
        ex_, wait, [self = shared_from_this(), s, cycle] { self->poll(s, cycle + 1); });
  }

  CrealityContext ctx_;
  // The strand, start and stop, the connection's life, the log and the
  // summary readers get.
  MonitorCommon common_;
  boost::asio::any_io_executor ex_;  // the monitor's strand

  // Strand only.
  SessionPtr session_;
  TimerHandle reconnect_;

  PrinterSummary summaryLocked() const {
    PrinterSummary s = crealityPrinterSummary(model_);
    if (model_.connected && !reported_) s.status = "connecting";
    if (!problem_.empty()) s.problem = problem_;
    return s;
  }
  mutable std::mutex mu_;  // guards model_, reported_ and problem_
  CrealityModel model_;
  bool reported_ = false;  // a state message arrived on the current connection
  std::string problem_;    // why the printer is not watched, "" when nothing is wrong
};

}  // namespace

std::shared_ptr<Monitor> NewCrealityMonitor(const PrinterInfo& p, const CrealityContext& ctx) {
  return std::make_shared<CrealityMonitor>(p, ctx);
}

}  // namespace pelvu
