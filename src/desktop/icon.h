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

// The sizes of the application icon's images: the small ones Explorer, the
// task bar and the Start menu pick at every display scale, and 256.
inline constexpr int kApplicationIconSizes[] = {16, 20, 24, 32, 40, 48, 64, 256};

// The application icon: an ICO file holding the active drawing at each of
// kApplicationIconSizes, each drawn at its own size (so the bars stay sharp
// at 16 pixels instead of being scaled down from a large image). The sizes
// below 256 are 32-bit bitmaps with alpha, which every Windows reads; 256 is
// a PNG.
Bytes applicationIconICO();

// An ICO file around one square PNG of the given side (1 to 256).
Bytes icoFromPNG(const Bytes& png, int side);

}  // namespace pelvu
