// The drawn icon: a filled disc (blue while the watcher works, grey while it
// does not) with three white bars, each shorter than the one above.
#pragma once

#include <cstdint>
#include <vector>

namespace pelvu {

enum class IconState { Active, Inactive };

using Bytes = std::vector<std::uint8_t>;

// Straight RGBA pixels, row by row, size × size. Every pixel is either fully
// painted or fully transparent.
Bytes iconPixels(int size, IconState state);

// The drawing as an 8-bit RGBA, non-interlaced PNG file. Empty when size is
// not positive or the encoder fails.
Bytes iconPNG(int size, IconState state);

// An ICO file holding one image: the 32-pixel PNG of the state. Drawn anew on
// every call.
Bytes iconICO(IconState state);

// The application icon: an ICO file holding the 256-pixel active drawing.
Bytes applicationIconICO();

// An ICO file around one square PNG of the given side (1 to 256).
Bytes icoFromPNG(const Bytes& png, int side);

}  // namespace pelvu
