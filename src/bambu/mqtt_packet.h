// MQTT 3.1.1 packets as the printers' LAN service speaks them: the few the
// client sends, and an incremental reader for what the broker sends. Pure
// byte work, no I/O: the connection feeds received bytes in and takes whole
// packets out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelvu::mqtt {

enum class PacketType : std::uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Unsubscribe = 10,
  Unsuback = 11,
  Pingreq = 12,
  Pingresp = 13,
  Disconnect = 14,
};

// CONNECT with user name and password, no will; keepAliveSeconds is capped at 65535.
std::string encodeConnect(std::string_view clientId, std::string_view user,
                          std::string_view password, unsigned keepAliveSeconds, bool cleanSession);
std::string encodeSubscribe(std::uint16_t packetId, std::string_view topic, int qos);
// PUBLISH at QoS 0.
std::string encodePublish(std::string_view topic, std::string_view payload, bool retained);
std::string encodePuback(std::uint16_t packetId);
std::string encodePingreq();
std::string encodeDisconnect();

// One packet read from the broker, with the parts the client uses.
struct Packet {
  PacketType type{};
  std::uint8_t flags = 0;  // low nibble of the first byte
  std::uint8_t connackCode = 0;
  std::uint16_t packetId = 0;  // PUBLISH at QoS 1 or 2
  std::string topic;           // PUBLISH
  std::string payload;         // PUBLISH
};

// Takes the received bytes and yields whole packets. The fixed header is
// read first: a packet whose announced length exceeds the limit is refused
// before any byte of its body is kept, and the reader then stays failed.
class Reader {
 public:
  enum class Status { NeedMore, Packet, TooLarge, Malformed };

  explicit Reader(std::size_t maxPacket) : max_(maxPacket) {}

  // Takes received bytes (the connection reads a bounded block at a time
  // and calls next() until it needs more, so an oversize packet is refused
  // after at most one block of it). Whole packets are read from data in
  // place: it must stay valid until next() has returned something other
  // than Packet, which keeps a copy of what is left of an unfinished packet.
  void feed(const char* data, std::size_t n);
  // The next whole packet into out, or why there is none.
  Status next(Packet& out);
  // Bytes held but not yet handed out.
  std::size_t buffered() const { return (buf_.size() - pos_) + (in_.size() - inPos_); }

 private:
  Status fail(Status s) {
    failed_ = s;
    in_ = {};
    inPos_ = 0;
    return s;
  }
  // What next() reads from: the fed bytes in place, or the kept ones.
  std::string_view unread() const;
  void consume(std::size_t n);
  // Keeps what is left of the fed bytes once no whole packet remains.
  void keepRest();

  std::size_t max_;
  // The start of a packet that did not arrive whole; released once read.
  std::string buf_;
  std::size_t pos_ = 0;
  // Fed bytes read in place while nothing is kept.
  std::string_view in_;
  std::size_t inPos_ = 0;
  Status failed_ = Status::NeedMore;
};

}  // namespace pelvu::mqtt
