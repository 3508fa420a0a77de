// libFuzzer target: the MQTT packet reader on arbitrary bytes, fed in pieces
// whose size comes from the input. Whatever arrives, the reader never holds
// a packet over its limit, never hands out more than it was given, and
// gives the same packets whichever way the bytes were cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bambu/mqtt_packet.h"

namespace {

constexpr std::size_t kLimit = 4096;

struct Outcome {
  std::vector<std::string> packets;
  pelvu::mqtt::Reader::Status last = pelvu::mqtt::Reader::Status::NeedMore;
};

Outcome readAll(std::string_view bytes, std::size_t piece) {
  pelvu::mqtt::Reader r(kLimit);
  Outcome out;
  for (std::size_t i = 0; i < bytes.size(); i += piece) {
    const std::string_view part = bytes.substr(i, piece);
    r.feed(part.data(), part.size());
    for (;;) {
      pelvu::mqtt::Packet p;
      out.last = r.next(p);
      if (out.last != pelvu::mqtt::Reader::Status::Packet) break;
      if (p.topic.size() + p.payload.size() > kLimit) std::abort();
      out.packets.push_back(std::to_string(static_cast<int>(p.type)) + "/" +
                            std::to_string(p.flags) + "/" + std::to_string(p.packetId) + "/" +
                            std::to_string(p.connackCode) + "/" + p.topic + "/" + p.payload);
    }
    if (out.last != pelvu::mqtt::Reader::Status::NeedMore) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 23;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome cut = readAll(bytes, piece);
  const Outcome whole = readAll(bytes, bytes.size() + 1);
  if (cut.packets != whole.packets || cut.last != whole.last) std::abort();
  std::size_t total = 0;
  for (const auto& p : whole.packets) total += p.size();
  if (total > bytes.size() * 2 + 64 * whole.packets.size()) std::abort();
  return 0;
}
