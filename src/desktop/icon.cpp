#include "desktop/icon.h"

#include <png.h>

#include <cmath>
#include <cstring>

namespace pelvu {

namespace {

struct Rgba {
  std::uint8_t r, g, b, a;
};

constexpr Rgba kActiveDisc{30, 111, 232, 255};     // #1E6FE8
constexpr Rgba kInactiveDisc{138, 143, 152, 255};  // #8A8F98
constexpr Rgba kBar{255, 255, 255, 255};

// Drops points outside the square, so callers need no clipping. At size 32, x 3 and y 2 start at
// byte (2 * 32 + 3) * 4 = 268.
void put(Bytes& px, int size, int x, int y, Rgba c) {
  if (x < 0 || y < 0 || x >= size || y >= size) return;
  std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * size + x) * 4;
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

void putLE16(Bytes& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}

void putLE32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}

}  // namespace

Bytes iconPixels(int size, IconState state) {
  if (size <= 0 || size > 4096) return {};
  Bytes px(static_cast<std::size_t>(size) * size * 4, 0);
  const Rgba disc = state == IconState::Active ? kActiveDisc : kInactiveDisc;

  const double c = size / 2.0;
  const double r = c - 0.5;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double dx = x + 0.5 - c;
      const double dy = y + 0.5 - c;
      if (dx * dx + dy * dy <= r * r) put(px, size, x, y, disc);
    }
  }

  int t = size / 10;
  if (t < 2) t = 2;
  const double fractions[3] = {0.56, 0.46, 0.36};
  const int centre = static_cast<int>(std::floor(c));
  // Below 20 pixels the bars of the larger drawings would reach the disc's
  // edge and run into one another: there they are two rows each, one row
  // apart, and centred as a block.
  const bool compact = size < 20;
  const int firstTop = compact ? (size - 8) / 2 : static_cast<int>(0.32 * size);
  const int step = compact ? 3 : 2 * t;
  for (int i = 0; i < 3; ++i) {
    const int top = firstTop + step * i;
    const int h = static_cast<int>(fractions[i] * size * 0.5);
    for (int y = top; y < top + t; ++y) {
      for (int x = centre - h; x <= centre + h - 1; ++x) put(px, size, x, y, kBar);
    }
  }
  return px;
}

Bytes iconPNG(int size, IconState state) {
  Bytes px = iconPixels(size, state);
  if (px.empty()) return {};
  png_image image;
  // libpng requires the unused fields, opaque among them, to be zero.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_RGBA;
  // First ask for the size, then encode into a buffer of that size.
  png_alloc_size_t len = 0;
  if (!png_image_write_to_memory(&image, nullptr, &len, 0, px.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  Bytes out(len);
  if (!png_image_write_to_memory(&image, out.data(), &len, 0, px.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  out.resize(len);
  return out;
}

Bytes icoFromPNG(const Bytes& png, int side) {
  if (png.empty() || side <= 0 || side > 256) return {};
  Bytes out;
  // 22 bytes are the 6-byte file header plus one 16-byte directory entry.
  out.reserve(22 + png.size());
  putLE16(out, 0);  // reserved
  putLE16(out, 1);  // icon
  putLE16(out, 1);  // one image
  // A side of 256 is written as 0.
  out.push_back(static_cast<std::uint8_t>(side == 256 ? 0 : side));
  out.push_back(static_cast<std::uint8_t>(side == 256 ? 0 : side));
  out.push_back(0);  // no palette
  out.push_back(0);  // reserved
  putLE16(out, 1);   // colour planes
  putLE16(out, 32);  // bits per pixel
  putLE32(out, static_cast<std::uint32_t>(png.size()));
  putLE32(out, 22);  // the image follows the header
  out.insert(out.end(), png.begin(), png.end());
  return out;
}

Bytes iconICO(IconState state) { return icoFromPNG(iconPNG(32, state), 32); }

namespace {

// A 32-bit bitmap as an ICO file holds it: the header with twice the height
// (image and mask), the rows bottom up in blue, green, red, alpha, then the
// one-bit mask, all zero (the alpha decides), its rows padded to 32 bits.
Bytes iconBitmap(const Bytes& px, int side) {
  Bytes out;
  const std::size_t maskRow = static_cast<std::size_t>((side + 31) / 32) * 4;
  out.reserve(40 + px.size() + maskRow * side);
  putLE32(out, 40);
  putLE32(out, static_cast<std::uint32_t>(side));
  putLE32(out, static_cast<std::uint32_t>(side * 2));
  putLE16(out, 1);   // planes
  putLE16(out, 32);  // bits per pixel
  putLE32(out, 0);   // no compression
  putLE32(out, static_cast<std::uint32_t>(px.size() + maskRow * side));
  for (int i = 0; i < 4; ++i) putLE32(out, 0);  // resolution, palette
  for (int y = side - 1; y >= 0; --y) {
    const std::uint8_t* row = px.data() + static_cast<std::size_t>(y) * side * 4;
    for (int x = 0; x < side; ++x) {
      const std::uint8_t* p = row + x * 4;
      out.push_back(p[2]);
      out.push_back(p[1]);
      out.push_back(p[0]);
      out.push_back(p[3]);
    }
  }
  out.insert(out.end(), maskRow * side, 0);
  return out;
}

}  // namespace

Bytes applicationIconICO() {
  std::vector<Bytes> images;
  for (int side : kApplicationIconSizes) {
    images.push_back(side == 256 ? iconPNG(side, IconState::Active)
                                 : iconBitmap(iconPixels(side, IconState::Active), side));
    if (images.back().empty()) return {};
  }
  Bytes out;
  const std::size_t count = images.size();
  putLE16(out, 0);
  putLE16(out, 1);
  putLE16(out, static_cast<unsigned>(count));
  std::size_t offset = 6 + 16 * count;
  for (std::size_t i = 0; i < count; ++i) {
    const int side = kApplicationIconSizes[i];
    out.push_back(static_cast<std::uint8_t>(side == 256 ? 0 : side));
    out.push_back(static_cast<std::uint8_t>(side == 256 ? 0 : side));
    out.push_back(0);
    out.push_back(0);
    putLE16(out, 1);
    putLE16(out, 32);
    putLE32(out, static_cast<std::uint32_t>(images[i].size()));
    putLE32(out, static_cast<std::uint32_t>(offset));
    offset += images[i].size();
  }
  for (const Bytes& img : images) out.insert(out.end(), img.begin(), img.end());
  return out;
}

}  // namespace pelvu
