// The program's MQTT client over a scripted transport: the bytes it sends,
// the packets it takes, keep-alive and time-outs on manual timers, a packet
// refused by its header alone, and a failure at every step of a session.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "bambu/mqtt_client.h"
#include "bambu/mqtt_packet.h"
#include "support/manual_timers.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Both ends of the scripted connections, seen from the test. Every
// operation of the client is one step; failAt makes step n fail.
struct Wire {
  std::mutex mu;
  asio::any_io_executor ex;
  int steps = 0;
  int failAt = 0;  // 0: never
  int opens = 0, closes = 0;
  bool openHeld = false;  // open never completes (a silent peer)
  std::string written;
  std::deque<std::string> incoming;
  // The read the client is waiting in, if any; a read brings at most
  // readLen bytes of what was delivered.
  std::size_t readLen = 4096;
  MqttTransport::ReadDone readDone;
  bool closed = false;

  bool stepFails() { return failAt != 0 && ++steps == failAt; }
  void pump() {  // under mu
    if (!readDone || incoming.empty()) return;
    std::string& front = incoming.front();
    boost::system::error_code ec;
    std::string bytes;
    if (front.empty()) {
      ec = asio::error::eof;
    } else {
      const std::size_t n = std::min(readLen, front.size());
      bytes = front.substr(0, n);
      front.erase(0, n);
    }
    if (front.empty() && !ec) incoming.pop_front();
    if (ec) incoming.pop_front();
    if (stepFails()) ec = asio::error::connection_reset;
    if (ec) bytes.clear();
    auto done = std::move(readDone);
    readDone = nullptr;
    asio::post(ex, [done, ec, bytes = std::move(bytes)] { done(ec, bytes); });
  }
  void deliver(std::string bytes) {
    std::lock_guard l(mu);
    incoming.push_back(std::move(bytes));
    pump();
  }
  void hangUp() { deliver(std::string()); }
  std::string takeWritten() {
    std::lock_guard l(mu);
    return std::exchange(written, std::string());
  }
  bool waitingToRead() {
    std::lock_guard l(mu);
    return static_cast<bool>(readDone);
  }
};

class ScriptedTransport final : public MqttTransport {
 public:
  explicit ScriptedTransport(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
  void open(Done done) override {
    std::lock_guard l(w_->mu);
    ++w_->opens;
    w_->closed = false;
    w_->incoming.clear();
    if (w_->openHeld) {
      held_ = std::move(done);
      return;
    }
    const auto ec = w_->stepFails() ? asio::error::connection_refused : boost::system::error_code{};
    asio::post(w_->ex, [done, ec] { done(ec); });
  }
  void read(ReadDone done) override {
    std::lock_guard l(w_->mu);
    if (w_->closed) {
      asio::post(w_->ex, [done] { done(asio::error::operation_aborted, {}); });
      return;
    }
    w_->readDone = std::move(done);
    w_->pump();
  }
  void write(const std::string& data, IoDone done) override {
    std::lock_guard l(w_->mu);
    auto ec = w_->closed ? asio::error::operation_aborted : boost::system::error_code{};
    if (!ec && w_->stepFails()) ec = asio::error::broken_pipe;
    if (!ec) w_->written += data;
    asio::post(w_->ex, [done, ec, n = data.size()] { done(ec, n); });
  }
  void close() override {
    std::lock_guard l(w_->mu);
    if (w_->closed) return;
    w_->closed = true;
    ++w_->closes;
    if (w_->readDone) {
      auto done = std::move(w_->readDone);
      w_->readDone = nullptr;
      asio::post(w_->ex, [done] { done(asio::error::operation_aborted, {}); });
    }
    if (held_) {
      auto done = std::move(held_);
      asio::post(w_->ex, [done] { done(asio::error::operation_aborted); });
    }
  }

 private:
  std::shared_ptr<Wire> w_;
  Done held_;
};

// Filled by the client's handlers on the loop's thread and read by the test, hence the mutex. The
// handlers share ownership, so the counters live as long as a handler does.
struct Events {
  std::mutex mu;
  int connected = 0, failed = 0, lost = 0;
  std::vector<std::string> messages;
};

class MqttClientRig {
 public:
  MqttClientRig() : guard_(asio::make_work_guard(io_)), strand_(asio::make_strand(io_)) {
    thread_ = std::thread([this] { io_.run(); });
    wire->ex = strand_;
    o.host = "127.0.0.5";
    o.clientId = "pelvu-456789-42";
    o.user = "bblp";
    o.password = "12345678";
    o.maxPacket = 1024;
    o.executor = strand_;
    o.timers = timers;
    o.transport = [w = wire] { return std::make_unique<ScriptedTransport>(w); };
  }
  ~MqttClientRig() {
    if (client) client->disconnect(0ms);
    settle();
    client.reset();
    settle();
    guard_.reset();
    io_.stop();
    thread_.join();
    // What holds the strand goes before the loop that owns it.
    o = MqttOptions{};
    wire.reset();
    timers.reset();
  }
  void start() {
    client = NewMqttClient(o);
    MqttHandlers h;
    auto e = events;
    h.connected = [e] {
      std::lock_guard l(e->mu);
      ++e->connected;
    };
    h.connectFailed = [e](ConnectionFailure) {
      std::lock_guard l(e->mu);
      ++e->failed;
    };
    h.connectionLost = [e](ConnectionFailure) {
      std::lock_guard l(e->mu);
      ++e->lost;
    };
    h.message = [e](std::string p) {
      std::lock_guard l(e->mu);
      e->messages.push_back(std::move(p));
    };
    client->setHandlers(std::move(h));
    client->connect();
    settle();
  }
  void settle() {
    for (int i = 0; i < 4; ++i) {
      std::promise<void> p;
      auto f = p.get_future();
      asio::post(strand_, [&p] { p.set_value(); });
      f.wait_for(10s);
    }
  }
  void deliver(const std::string& bytes) {
    wire->deliver(bytes);
    settle();
  }
  int connected() {
    std::lock_guard l(events->mu);
    return events->connected;
  }
  int failed() {
    std::lock_guard l(events->mu);
    return events->failed;
  }
  int lost() {
    std::lock_guard l(events->mu);
    return events->lost;
  }

  // The public members are declared ahead of io_ and would by default be destroyed after it, which
  // is why the destructor releases those holding the strand by hand.
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::shared_ptr<test::ManualTimers> timers = std::make_shared<test::ManualTimers>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  MqttOptions o;
  std::shared_ptr<MqttClient> client;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::thread thread_;
};

// After the type and the length 2 come flags 0 and return code 0, accepted. The explicit size is
// needed because the string holds zero bytes, at which the plain constructor would stop.
const std::string kConnack = std::string("\x20\x02\x00\x00", 4);
const std::string kPingresp = std::string("\xD0\x00", 2);

std::string publishFromBroker(const std::string& topic, const std::string& payload) {
  // A QoS 0 PUBLISH has the same form in both directions, so the client's encoder can play the
  // broker too.
  return mqtt::encodePublish(topic, payload, false);
}

TEST(MqttPackets, ConnectSubscribeAndPublishBytes) {
  // 0x13 is 19: 10 bytes up to the keep-alive, then three strings of 2 + 1 bytes. 0xC2 sets user
  // name, password and clean session; 0x3C is 60 s. The literal is split before c, a hex digit
  // that would otherwise join the escape in front of it.
  EXPECT_EQ(mqtt::encodeConnect("c", "u", "p", 60, true),
            std::string("\x10\x13\x00\x04MQTT\x04\xC2\x00\x3C\x00\x01"
                        "c\x00\x01u\x00\x01p",
                        21));
  // Length 8 is 2 for the packet id, 2 + 3 for the topic and 1 for the QoS.
  EXPECT_EQ(mqtt::encodeSubscribe(1, "t/r", 0), std::string("\x82\x08\x00\x01\x00\x03t/r\x00", 10));
  EXPECT_EQ(mqtt::encodePublish("t", "{}", false), std::string("\x30\x05\x00\x01t{}", 7));
  // A remaining length over 127 takes two bytes.
  const std::string big = mqtt::encodePublish("t", std::string(200, 'x'), false);
  // The length is 2 + 1 + 200 = 203, sent low seven bits first: 203 - 128 = 75, or 0x4B, becomes
  // 0xCB with the continuation bit, then 0x01 follows.
  EXPECT_EQ(big.substr(0, 3), std::string("\x30\xCB\x01", 3));
}

TEST(MqttPackets, ReaderTakesPacketsByteByByteAndRefusesByTheHeader) {
  struct Case {
    const char* what;
    std::string bytes;
    // The status when feeding stops: an error as soon as it shows, or NeedMore once the bytes run
    // out.
    mqtt::Reader::Status last;
    int packets;
  };
  const std::string pub = publishFromBroker("device/S/report", R"({"print":{}})");
  const std::string qos1("\x32\x08\x00\x01t\x00\x07{}}", 10);
  // 0x81 0x08 announces 1 + 8 * 128 = 1025 bytes against the limit of 1024, and none of them
  // follow, so the header alone must decide. A length may take four bytes at most, so one that
  // runs on to a fifth is malformed.
  const Case cases[] = {
      {"two packets", kConnack + pub, mqtt::Reader::Status::NeedMore, 2},
      {"QoS 1 publish with its id", qos1, mqtt::Reader::Status::NeedMore, 1},
      {"length over the limit", std::string("\x30\x81\x08", 3), mqtt::Reader::Status::TooLarge, 0},
      {"five length bytes", std::string("\x30\xFF\xFF\xFF\xFF\x01", 6),
       mqtt::Reader::Status::Malformed, 0},
      {"topic longer than the packet", std::string("\x30\x03\x00\x09t", 5),
       mqtt::Reader::Status::Malformed, 0},
      {"type 0", std::string("\x00\x00", 2), mqtt::Reader::Status::Malformed, 0},
      {"CONNACK of three bytes", std::string("\x20\x03\x00\x00\x00", 5),
       mqtt::Reader::Status::Malformed, 0},
  };
  for (const Case& c : cases) {
    mqtt::Reader r(1024);
    int packets = 0;
    mqtt::Reader::Status st = mqtt::Reader::Status::NeedMore;
    for (char ch : c.bytes) {
      // With one byte per feed, headers, lengths and topics are all seen cut short, and the good
      // cases must answer NeedMore there rather than an error.
      r.feed(&ch, 1);
      mqtt::Packet p;
      while ((st = r.next(p)) == mqtt::Reader::Status::Packet) ++packets;
      if (st != mqtt::Reader::Status::NeedMore) break;
    }
    EXPECT_EQ(st, c.last) << c.what;
    EXPECT_EQ(packets, c.packets) << c.what;
  }
  mqtt::Reader r(1024);
  r.feed(qos1.data(), qos1.size());
  mqtt::Packet p;
  ASSERT_EQ(r.next(p), mqtt::Reader::Status::Packet);
  EXPECT_EQ(p.packetId, 7);
  EXPECT_EQ(p.topic, "t");
  EXPECT_EQ(p.payload, "{}}");
}

// Packets are read from the fed bytes in place: whatever the cut between
// two reads, an unfinished packet must survive its bytes being reused for the
// next read, as the transport's buffer is.
TEST(MqttPackets, ReaderKeepsAnUnfinishedPacketWhenTheFedBytesAreReused) {
  const std::string first = publishFromBroker("device/S/report", std::string(700, 'a'));
  const std::string second = publishFromBroker("device/S/report", R"({"print":{"x":1}})");
  const std::string wire = kConnack + first + second;
  for (std::size_t cut = 1; cut < wire.size(); ++cut) {
    mqtt::Reader r(1024);
    std::vector<std::string> payloads;
    int acks = 0;
    std::string block;
    auto take = [&](std::string_view part) {
      block.assign(part);
      r.feed(block.data(), block.size());
      mqtt::Packet p;
      mqtt::Reader::Status st;
      while ((st = r.next(p)) == mqtt::Reader::Status::Packet) {
        if (p.type == mqtt::PacketType::Connack) ++acks;
        if (p.type == mqtt::PacketType::Publish) payloads.push_back(p.payload);
      }
      ASSERT_EQ(st, mqtt::Reader::Status::NeedMore);
      block.assign(block.size(), '\xFF');  // the next read's bytes land here
    };
    take(std::string_view(wire).substr(0, cut));
    take(std::string_view(wire).substr(cut));
    ASSERT_EQ(acks, 1) << "cut at " << cut;
    ASSERT_EQ(payloads.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(payloads[0], std::string(700, 'a')) << "cut at " << cut;
    EXPECT_EQ(payloads[1], R"({"print":{"x":1}})") << "cut at " << cut;
    EXPECT_EQ(r.buffered(), 0u);
  }
}

// On the manual clock, the ping at 60 s is answered, the one at 120 s is not, the connection is
// lost at 130 s and opened again at 131 s.
TEST(MqttClient, SessionBytesKeepAliveAndLostPing) {
  MqttClientRig rig;
  rig.start();
  EXPECT_EQ(rig.wire->opens, 1);
  EXPECT_EQ(rig.wire->takeWritten(),
            mqtt::encodeConnect("pelvu-456789-42", "bblp", "12345678", 60, true));
  EXPECT_EQ(rig.connected(), 0);
  rig.deliver(kConnack);
  EXPECT_EQ(rig.connected(), 1);

  rig.client->subscribe("device/S/report", 0);
  rig.client->publish("device/S/request", "{}", 0, false);
  rig.settle();
  EXPECT_EQ(rig.wire->takeWritten(), mqtt::encodeSubscribe(1, "device/S/report", 0) +
                                         mqtt::encodePublish("device/S/request", "{}", false));
  // SUBACK is taken quietly; a QoS 1 message is acknowledged.
  rig.deliver(std::string("\x90\x03\x00\x01\x00", 5) + publishFromBroker("device/S/report", "a") +
              std::string("\x32\x06\x00\x01t\x00\x09", 7) + "b");
  {
    std::lock_guard l(rig.events->mu);
    EXPECT_EQ(rig.events->messages, (std::vector<std::string>{"a", "b"}));
  }
  // Id 9 comes from the 00 09 in the QoS 1 message; the QoS 0 message gets no answer. Payload b is
  // a separate string because it would otherwise be read as part of the hex escape.
  EXPECT_EQ(rig.wire->takeWritten(), mqtt::encodePuback(9));

  // Keep-alive: a PINGREQ every 60 s; an answered one keeps the connection.
  rig.timers->advance(60s);
  EXPECT_EQ(rig.wire->takeWritten(), mqtt::encodePingreq());
  rig.deliver(kPingresp);
  // Passes the 10 s ping time-out that began with the PINGREQ, to show that the answer cancelled
  // it.
  rig.timers->advance(10s);
  EXPECT_EQ(rig.lost(), 0);
  // An unanswered one ends it after the ping time-out; the client reconnects
  // by itself after the first wait.
  rig.timers->advance(50s);
  EXPECT_EQ(rig.wire->takeWritten(), mqtt::encodePingreq());
  rig.timers->advance(10s);
  rig.settle();
  EXPECT_EQ(rig.lost(), 1);
  EXPECT_EQ(rig.wire->closes, 1);
  EXPECT_EQ(rig.wire->opens, 1);
  rig.timers->advance(1s);
  rig.settle();
  EXPECT_EQ(rig.wire->opens, 2);
  EXPECT_EQ(rig.failed(), 0);  // reconnections after a success are the client's own
}

TEST(MqttClient, AReportLongerThanManyReadsArrivesWhole) {
  MqttClientRig rig;
  // The report is 40,967 bytes plus its header, far over the rig's usual limit of 1024.
  rig.o.maxPacket = 64 * 1024;
  rig.start();
  rig.deliver(kConnack);
  ASSERT_EQ(rig.connected(), 1);
  // A full report of a printer with several AMS units runs to tens of KiB,
  // far more than one read of the client takes; two follow back to back.
  std::string big(40 * 1024 + 7, 'r');
  // A changing letter at every 101st byte makes a lost, repeated or swapped piece show up in the
  // comparison, which a run of equal letters could hide.
  for (std::size_t i = 0; i < big.size(); i += 101) big[i] = static_cast<char>('a' + i % 26);
  rig.deliver(publishFromBroker("device/S/report", big) +
              publishFromBroker("device/S/report", "x"));
  for (int i = 0; i < 200; ++i) {
    {
      // The lock must end with this block: held across settle, it would stall the message handler
      // and with it the strand that settle waits for.
      std::lock_guard l(rig.events->mu);
      if (rig.events->messages.size() >= 2) break;
    }
    rig.settle();
  }
  EXPECT_EQ(rig.lost(), 0);
  std::lock_guard l(rig.events->mu);
  ASSERT_EQ(rig.events->messages.size(), 2u);
  EXPECT_EQ(rig.events->messages[0], big);
  EXPECT_EQ(rig.events->messages[1], "x");
}

TEST(MqttClient, PacketOverTheLimitIsRefusedByItsHeaderAlone) {
  MqttClientRig rig;
  rig.start();
  rig.deliver(kConnack);
  ASSERT_EQ(rig.connected(), 1);
  // 2^28-1 bytes announced: the connection closes without another read.
  rig.deliver(std::string("\x30\xFF\xFF\xFF\x7F", 5));
  EXPECT_FALSE(rig.wire->waitingToRead());
  EXPECT_EQ(rig.wire->closes, 1);
  EXPECT_EQ(rig.lost(), 1);
  // One byte over the limit, too.
  rig.timers->advance(1s);
  rig.settle();
  rig.deliver(kConnack);
  ASSERT_EQ(rig.connected(), 2);
  rig.deliver(std::string("\x30\x81\x08", 3));
  EXPECT_EQ(rig.lost(), 2);
  {
    std::lock_guard l(rig.events->mu);
    EXPECT_TRUE(rig.events->messages.empty());
  }
}

TEST(MqttClient, RefusedSilentAndClosedAttemptsReportAFailedConnect) {
  MqttClientRig rig;
  // A refused CONNACK (bad user name or password).
  rig.start();
  rig.deliver(std::string("\x20\x02\x00\x05", 4));
  EXPECT_EQ(rig.failed(), 1);
  EXPECT_EQ(rig.connected(), 0);
  // The owner retries: a peer that never finishes the handshake times out.
  rig.wire->openHeld = true;
  rig.client->connect();
  rig.settle();
  // 29 s and then 1 s more bracket the time-out at 30 s after connect.
  rig.timers->advance(29s);
  EXPECT_EQ(rig.failed(), 1);
  rig.timers->advance(1s);
  rig.settle();
  EXPECT_EQ(rig.failed(), 2);
  // A broker that closes before its CONNACK, and one that closes mid-packet.
  rig.wire->openHeld = false;
  rig.client->connect();
  rig.settle();
  // The hang-up follows the settle because open empties the queue and would drop one queued
  // earlier.
  rig.wire->hangUp();
  rig.settle();
  EXPECT_EQ(rig.failed(), 3);
  rig.client->connect();
  rig.settle();
  rig.deliver(kConnack);
  // The whole packet is 12 bytes, 2 of header, 3 of topic and 7 of payload, so six cut it in half.
  // The session was already up, so this counts as lost, not failed.
  rig.deliver(publishFromBroker("t", "payload").substr(0, 6));
  rig.wire->hangUp();
  rig.settle();
  EXPECT_EQ(rig.lost(), 1);
  // One close for each attempt: refused, timed out, hung up before the CONNACK and hung up
  // mid-packet.
  EXPECT_EQ(rig.wire->closes, 4);
}

TEST(MqttClient, EveryStepCanFailAndTheClientRecovers) {
  // A session of open, CONNECT, CONNACK, SUBSCRIBE, PUBLISH, a message,
  // PINGREQ and PINGRESP; each step fails once in its own run.
  for (int n = 1; n <= 8; ++n) {
    MqttClientRig rig;
    rig.wire->failAt = n;
    rig.start();
    rig.deliver(kConnack);
    rig.client->subscribe("device/S/report", 0);
    rig.client->publish("device/S/request", "{}", 0, false);
    rig.settle();
    rig.deliver(publishFromBroker("device/S/report", "m"));
    rig.timers->advance(60s);
    rig.settle();
    rig.deliver(kPingresp);
    // A failure up to step 3, the CONNACK read, is reported as a failed connect, a later one as a
    // lost connection. One fault must give one report, never both.
    const int ended = rig.failed() + rig.lost();
    EXPECT_EQ(ended, 1) << "step " << n;
    // Whatever failed, the next attempt connects again.
    if (rig.failed() == 1) {
      // Before a first success the owner has to call connect again; after one the client
      // reconnects on its own timer.
      rig.client->connect();
    } else {
      rig.timers->advance(1s);
    }
    rig.settle();
    rig.deliver(kConnack);
    // Runs that fail from step 4 on had already connected once, so the count may exceed 1.
    EXPECT_GE(rig.connected(), 1) << "step " << n;
    rig.client->disconnect(250ms);
    rig.settle();
    // The run has not taken any written bytes before, so DISCONNECT is searched for among all the
    // earlier packets.
    EXPECT_NE(rig.wire->takeWritten().find(mqtt::encodeDisconnect()), std::string::npos)
        << "step " << n;
  }
}

TEST(MqttClient, ReconnectNowSkipsTheWaitAndDisconnectEndsForGood) {
  MqttClientRig rig;
  rig.start();
  rig.deliver(kConnack);
  rig.client->reconnectNow();
  rig.settle();
  EXPECT_EQ(rig.lost(), 1);
  // The second open comes without any advance of the timers, so the reconnect wait was skipped.
  EXPECT_EQ(rig.wire->opens, 2);
  rig.deliver(kConnack);
  EXPECT_EQ(rig.connected(), 2);
  rig.client->disconnect(250ms);
  rig.settle();
  EXPECT_EQ(rig.wire->closes, 2);
  rig.client->connect();
  rig.client->reconnectNow();
  // Long enough for a leftover reconnect or keep-alive timer to come due; neither it nor the two
  // calls before it may open a connection. An intended disconnect does not count as lost either.
  rig.timers->advance(200s);
  rig.settle();
  EXPECT_EQ(rig.wire->opens, 2);
  EXPECT_EQ(rig.lost(), 1);
}

}  // namespace
}  // namespace pelvu
