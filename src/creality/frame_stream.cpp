/*
 * Walks the received bytes as a state machine whose position survives between calls, so a frame
 * header may be split across reads. The start of a text or binary message queues one flag, and a
 * text opcode is rewritten to binary in place. takeWasText() hands the flags back in arrival
 * order, so it must be called once per message read.
 */
#include "creality/frame_stream.h"

namespace pelvu {

void FrameLabels::scan(unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char& b = p[i];
    switch (at_) {
      case At::Head:
        // The opening answer ends with an empty line.
        headTail_ = (headTail_ << 8) | b;
        if (headTail_ == 0x0D0A0D0Au) at_ = At::First;
        break;
      case At::First: {
        const unsigned op = b & 0x0Fu;
        if (op == 0x1u) {
          labels_.push_back(true);
          // Only the opcode bits change; FIN and the reserved bits stay, so 0x81 becomes 0x82.
          // Continuation and control frames match neither branch and queue no flag.
          b = static_cast<unsigned char>((b & 0xF0u) | 0x2u);
        } else if (op == 0x2u) {
          labels_.push_back(false);
        }
        at_ = At::Second;
        break;
      }
      case At::Second: {
        masked_ = (b & 0x80u) != 0;
        const unsigned len = b & 0x7Fu;
        length_ = 0;
        if (len == 126) {
          lengthBytes_ = 2;
          at_ = At::Length;
        } else if (len == 127) {
          lengthBytes_ = 8;
          at_ = At::Length;
        } else {
          length_ = len;
          lengthBytes_ = 0;
          at_ = masked_ ? At::Mask : At::Payload;
          maskBytes_ = 4;
          remaining_ = length_;
          if (!masked_ && remaining_ == 0) at_ = At::First;
        }
        break;
      }
      case At::Length:
        length_ = (length_ << 8) | b;
        if (--lengthBytes_ == 0) {
          maskBytes_ = 4;
          remaining_ = length_;
          at_ = masked_ ? At::Mask : (remaining_ == 0 ? At::First : At::Payload);
        }
        break;
      case At::Mask:
        if (--maskBytes_ == 0) at_ = remaining_ == 0 ? At::First : At::Payload;
        break;
      case At::Payload: {
        // Skip the rest of the payload that lies in this block at once.
        const std::uint64_t here = std::min<std::uint64_t>(remaining_, n - i);
        remaining_ -= here;
        // The loop's own ++i steps over the last byte: i = 4 with here = 10 gives 13, then 14.
        // Payload is entered only with remaining_ above zero, so here is at least 1.
        i += static_cast<std::size_t>(here) - 1;
        if (remaining_ == 0) at_ = At::First;
        break;
      }
    }
  }
}

bool FrameLabels::takeWasText() {
  if (labels_.empty()) return false;
  const bool text = labels_.front();
  labels_.pop_front();
  return text;
}

}  // namespace pelvu
