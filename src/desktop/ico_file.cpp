/*
 * Splits an ICO file into its stored images and turns the 32-bit bitmap form into top-down RGBA
 * pixels. Both readers check sizes before they index, because readLE() itself checks nothing, and
 * they answer with an empty result when a check fails.
 */
#include "desktop/ico_file.h"

#include <cstring>

namespace pelvu {

namespace {

std::uint32_t readLE(const Bytes& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

}  // namespace

std::vector<IcoImage> icoImages(const Bytes& ico) {
  if (ico.size() < 6 || readLE(ico, 0, 2) != 0 || readLE(ico, 2, 2) != 1) return {};
  const std::size_t count = readLE(ico, 4, 2);
  if (ico.size() < 6 + 16 * count) return {};
  std::vector<IcoImage> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + 16 * i;
    const std::size_t size = readLE(ico, e + 8, 4), at = readLE(ico, e + 12, 4);
    // Subtracting instead of adding keeps a huge offset plus size from wrapping where size_t has
    // 32 bits. One bad entry discards the images already collected.
    if (at > ico.size() || size > ico.size() - at) return {};
    IcoImage img;
    img.side = ico[e] == 0 ? 256 : ico[e];
    img.data.assign(ico.begin() + static_cast<std::ptrdiff_t>(at),
                    ico.begin() + static_cast<std::ptrdiff_t>(at + size));
    static const std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    img.png = size >= 8 && std::memcmp(img.data.data(), kPng, 8) == 0;
    out.push_back(std::move(img));
  }
  return out;
}

Bytes pixelsFromIconBitmap(const Bytes& dib, int side) {
  const std::size_t need = 40 + static_cast<std::size_t>(side) * side * 4;
  // The stored height covers image and mask, hence side * 2; the mask itself is neither required
  // nor read.
  if (side <= 0 || dib.size() < need || readLE(dib, 0, 4) != 40 ||
      readLE(dib, 4, 4) != static_cast<std::uint32_t>(side) ||
      readLE(dib, 8, 4) != static_cast<std::uint32_t>(side * 2) || readLE(dib, 14, 2) != 32) {
    return {};
  }
  Bytes px(static_cast<std::size_t>(side) * side * 4);
  for (int y = 0; y < side; ++y) {
    // Rows are stored bottom up: for side 16, y = 0 reads row 15, at byte 40 + 15 * 64 = 1000.
    const std::size_t src = 40 + static_cast<std::size_t>(side - 1 - y) * side * 4;
    for (int x = 0; x < side; ++x) {
      const std::uint8_t* p = dib.data() + src + x * 4;
      std::uint8_t* q = px.data() + (static_cast<std::size_t>(y) * side + x) * 4;
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      q[3] = p[3];
    }
  }
  return px;
}

}  // namespace pelvu
