/*
 * Builds outgoing MQTT packets as byte strings and cuts the incoming byte stream back into
 * packets. Each encoder with a body assembles it first, because the header in front carries its
 * length. On the receiving side, feed() takes a block and next() is called until it stops
 * returning Packet. Unread bytes sit either in the caller's block or in the kept buffer, never in
 * both, and a failure is final for that Reader.
 */
#include "bambu/mqtt_packet.h"

#include <algorithm>

namespace pelvu::mqtt {
namespace {

void putU16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// The length prefix has two bytes, so a longer string is silently cut to its first 65535 bytes.
void putString(std::string& out, std::string_view s) {
  const std::size_t n = std::min<std::size_t>(s.size(), 0xFFFF);
  putU16(out, n);
  out.append(s.data(), n);
}

// Fixed header: the first byte and the remaining length (1 to 4 bytes).
std::string packet(std::uint8_t first, const std::string& body) {
  std::string out;
  out.push_back(static_cast<char>(first));
  std::size_t len = body.size();
  // Seven bits a byte, lowest first, the top bit meaning more follow: 321 becomes C1 02. The do
  // loop makes an empty body still write its single zero byte.
  do {
    std::uint8_t b = len % 128;
    len /= 128;
    if (len > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (len > 0);
  out += body;
  return out;
}

}  // namespace

std::string encodeConnect(std::string_view clientId, std::string_view user,
                          std::string_view password, unsigned keepAliveSeconds, bool cleanSession) {
  std::string body;
  putString(body, "MQTT");
  body.push_back(4);                 // protocol level 3.1.1
  std::uint8_t flags = 0x80 | 0x40;  // user name, password
  if (cleanSession) flags |= 0x02;
  body.push_back(static_cast<char>(flags));
  putU16(body, std::min(keepAliveSeconds, 65535u));
  putString(body, clientId);
  putString(body, user);
  putString(body, password);
  return packet(0x10, body);
}

std::string encodeSubscribe(std::uint16_t packetId, std::string_view topic, int qos) {
  std::string body;
  putU16(body, packetId);
  putString(body, topic);
  body.push_back(static_cast<char>(std::clamp(qos, 0, 2)));
  // SUBSCRIBE must carry 0010 in its flag bits, hence 0x82 rather than 0x80.
  return packet(0x82, body);
}

std::string encodePublish(std::string_view topic, std::string_view payload, bool retained) {
  std::string body;
  putString(body, topic);
  // No packet id at QoS 0, and no payload length: the payload runs to the end of the packet.
  body.append(payload.data(), payload.size());
  return packet(retained ? 0x31 : 0x30, body);
}

std::string encodePuback(std::uint16_t packetId) {
  std::string body;
  putU16(body, packetId);
  return packet(0x40, body);
}

// The explicit size keeps the zero byte, at which a plain C string would end.
std::string encodePingreq() { return std::string("\xC0\x00", 2); }
std::string encodeDisconnect() { return std::string("\xE0\x00", 2); }

// A kept buffer larger than this is let go once it is read, so a
// connection that once took a large report does not hold its size.
constexpr std::size_t kKeepReaderBuffer = 512;

void Reader::feed(const char* data, std::size_t n) {
  if (failed_ != Status::NeedMore || n == 0) return;
  keepRest();  // fed bytes that next() was not asked about
  if (pos_ == buf_.size()) {
    if (buf_.capacity() > kKeepReaderBuffer) {
      // clear() would keep the allocation; the swap frees it.
      std::string().swap(buf_);
    } else {
      buf_.clear();
    }
    pos_ = 0;
    in_ = std::string_view(data, n);
    inPos_ = 0;
    return;
  }
  // Bytes already read are cut off only past 64 KiB, so that small feeds don't shift the buffer
  // each time.
  if (pos_ > 64 * 1024) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data, n);
}

std::string_view Reader::unread() const {
  if (!in_.empty()) return in_.substr(inPos_);
  return std::string_view(buf_).substr(pos_);
}

void Reader::consume(std::size_t n) {
  if (!in_.empty()) {
    inPos_ += n;
  } else {
    pos_ += n;
  }
}

void Reader::keepRest() {
  if (in_.empty()) return;
  // Nothing is lost here: feed() sets in_ only when buf_ has been read to its end.
  buf_.assign(in_.substr(inPos_));
  pos_ = 0;
  in_ = {};
  inPos_ = 0;
}

// Consumes nothing until a packet is whole, so after NeedMore the header is parsed again from its
// first byte.
Reader::Status Reader::next(Packet& out) {
  if (failed_ != Status::NeedMore) return failed_;
  const std::string_view s = unread();
  const std::size_t avail = s.size();
  auto byteAt = [&s](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  auto needMore = [this] {
    keepRest();
    return Status::NeedMore;
  };
  if (avail < 2) return needMore();
  // Remaining length: at most four bytes of seven bits each.
  std::size_t len = 0;
  std::size_t hdr = 1;
  for (int shift = 0;; shift += 7) {
    if (hdr >= avail) return needMore();
    const std::uint8_t b = byteAt(hdr);
    ++hdr;
    len |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
    // The fourth length byte still announced another.
    if (hdr == 5) return fail(Status::Malformed);
  }
  // Tested before the wait for the body, so the header alone is enough to refuse a packet.
  if (len > max_) return fail(Status::TooLarge);
  if (avail < hdr + len) return needMore();

  const std::uint8_t first = byteAt(0);
  const std::size_t body = hdr;
  out = Packet{};
  const auto type = first >> 4;
  if (type == 0 || type == 15) return fail(Status::Malformed);
  out.type = static_cast<PacketType>(type);
  out.flags = first & 0x0F;
  switch (out.type) {
    case PacketType::Connack:
      if (len != 2) return fail(Status::Malformed);
      out.connackCode = byteAt(body + 1);
      break;
    case PacketType::Publish: {
      const int qos = (out.flags >> 1) & 3;
      if (qos == 3 || len < 2) return fail(Status::Malformed);
      const std::size_t tlen = (std::size_t{byteAt(body)} << 8) | byteAt(body + 1);
      // Offset within the body. With len 10, a 3-byte topic and QoS 1, the id is at 5, the payload
      // at 7 and 3 bytes long.
      std::size_t at = 2 + tlen;
      if (at > len) return fail(Status::Malformed);
      out.topic.assign(s.substr(body + 2, tlen));
      if (qos > 0) {
        if (at + 2 > len) return fail(Status::Malformed);
        out.packetId = static_cast<std::uint16_t>((byteAt(body + at) << 8) | byteAt(body + at + 1));
        at += 2;
      }
      out.payload.assign(s.substr(body + at, len - at));
      break;
    }
    case PacketType::Pingresp:
      if (len != 0) return fail(Status::Malformed);
      break;
    default:
      break;  // acknowledgements the client does not look into
  }
  // Last, since s views the bytes being given up.
  consume(hdr + len);
  return Status::Packet;
}

}  // namespace pelvu::mqtt
