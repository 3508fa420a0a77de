// The labels the Creality connection gives the printer's data messages:
// every text frame relabelled binary and remembered as text, whatever the
// frames look like and however the bytes are cut into blocks.
#include "creality/frame_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelvu {
namespace {

// Builds one WebSocket frame. The first byte is taken raw, so a caller can set the FIN bit and
// opcode freely: 0x81 is a whole text message, 0x01 the opening piece of one, 0x80 its last piece.
std::string frame(unsigned char first, const std::string& payload, bool mask = false) {
  std::string f(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  const char m = mask ? '\x80' : '\0';
  // A length of 126 or 127 marks a longer length field, so a 126-byte payload already needs the
  // two-byte form. Both long forms are big-endian: 300 is written as 126, 0x01, 0x2C.
  if (n < 126) {
    f += static_cast<char>(m | static_cast<char>(n));
  } else if (n < 65536) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  // Only the key is added and the payload is not XORed with it; these four bytes are there to
  // lengthen the header.
  if (mask) f += std::string("\x01\x02\x03\x04", 4);
  return f + payload;
}

const std::string kHead =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: x\r\n\r\n";

TEST(FrameLabels, TextFramesAreRelabelledAndRememberedInEveryCut) {
  const std::string big(70'000, '\xfe');  // a 64-bit length
  // The letter 'a' is 0x61, whose low nibble is 1. A scan that lost its place and took payload for
  // a header would turn it into 'b', and the byte comparison would show it.
  const std::string mid(300, 'a');        // a 16-bit length
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<bool> labels;
  };
  // One label is expected per data message: the fragmented text gives a single true from its first
  // frame, while continuation and control frames give none.
  const Case cases[] = {
      {"one text frame", kHead + frame(0x81, R"({"a":"k\xfe"})"), {true}},
      {"binary, text, empty text",
       kHead + frame(0x82, "bin") + frame(0x81, mid) + frame(0x81, ""),
       {false, true, true}},
      {"fragmented text with a ping between its pieces",
       kHead + frame(0x01, "{\"a\":") + frame(0x89, "ping") + frame(0x80, "1}") + frame(0x81, big),
       {true, true}},
      {"close and pong carry no label", kHead + frame(0x8A, "") + frame(0x88, "\x03\xe8"), {}},
      {"a masked frame (refused later) keeps the count",
       kHead + frame(0x81, "x", true) + frame(0x82, "y"),
       {true, false}},
      {"a frame in the same block as the answer", kHead + frame(0x81, "ok"), {true}},
  };
  for (const Case& c : cases) {
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                            std::size_t{4096}, c.bytes.size()}) {
      // The labeller keeps its place between blocks, so each cut starts with a new one, and with a
      // fresh copy of the bytes because scan rewrites them in place.
      FrameLabels labels;
      std::string bytes = c.bytes;
      for (std::size_t at = 0; at < bytes.size(); at += cut) {
        labels.scan(reinterpret_cast<unsigned char*>(&bytes[at]), std::min(cut, bytes.size() - at));
      }
      std::vector<bool> got;
      while (labels.pending() > 0) got.push_back(labels.takeWasText());
      EXPECT_EQ(got, c.labels) << c.what << ", blocks of " << cut;
      // The answer is untouched, and no frame is text any more.
      EXPECT_EQ(bytes.substr(0, kHead.size()), kHead) << c.what;
      std::string expected = c.bytes;
      for (std::size_t i = kHead.size(); i < expected.size();) {
        // Walk the expected frames: the same bytes but every opcode 1 made 2.
        const unsigned char b0 = static_cast<unsigned char>(expected[i]);
        // The high nibble is kept, so 0x81 becomes 0x82 and an unfinished 0x01 becomes 0x02.
        if ((b0 & 0x0F) == 1) expected[i] = static_cast<char>((b0 & 0xF0) | 2);
        const unsigned char b1 = static_cast<unsigned char>(expected[i + 1]);
        std::size_t len = b1 & 0x7F, hdr = 2;
        if (len == 126) {
          len = (static_cast<unsigned char>(expected[i + 2]) << 8) |
                static_cast<unsigned char>(expected[i + 3]);
          hdr = 4;
        } else if (len == 127) {
          len = 0;
          for (int k = 0; k < 8; ++k)
            len = (len << 8) | static_cast<unsigned char>(expected[i + 2 + k]);
          hdr = 10;
        }
        if (b1 & 0x80) hdr += 4;
        // The step must cover header and payload exactly: the masked "x" takes 2 + 4 + 1 = 7
        // bytes, the 300-byte text 4 + 300.
        i += hdr + len;
      }
      EXPECT_EQ(bytes, expected) << c.what << ", blocks of " << cut;
    }
  }
}

}  // namespace
}  // namespace pelvu
