// The drawn icon, decoded back with libpng: painted counts, bar geometry,
// transparent border, small sizes, the ICO container and the application
// icon made by the build tool.
#include <png.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "desktop/ico_file.h"
#include "desktop/icon.h"
#include "support/process.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

// Pixels are stored row by row without padding, four bytes each in the order R, G, B, A. The
// accessors do not check bounds, so x and y must lie inside the image and ok must be true.
struct Decoded {
  int width = 0, height = 0;
  Bytes rgba;
  bool ok = false;

  const std::uint8_t* at(int x, int y) const {
    return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
  bool painted(int x, int y) const { return at(x, y)[3] != 0; }
  bool white(int x, int y) const {
    const auto* p = at(x, y);
    return p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
  }
};

// Decodes through libpng's simplified API. On failure the result has ok false and a width and
// height of 0, so callers assert ok before looking at pixels.
Decoded decode(const Bytes& png) {
  Decoded d;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return d;
  // The format must be set before PNG_IMAGE_SIZE is used, since the size is computed from it: 32
  // by 32 in RGBA gives 4096 bytes.
  image.format = PNG_FORMAT_RGBA;
  d.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which at() relies on. No background is needed
  // because the alpha channel is kept.
  if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return d;
  }
  d.width = static_cast<int>(image.width);
  d.height = static_cast<int>(image.height);
  d.ok = true;
  return d;
}

// Reads a little-endian 32-bit number. The top byte is widened to unsigned first, because shifting
// a value of 128 or more left by 24 would not fit in an int.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Rows and column spans of the white bars, top to bottom.
struct Bar {
  // Both ends are inclusive: {10, 12, 8, 23} is 3 rows high and 16 columns wide.
  int top, bottom, left, right;
};

// Takes the outermost white pixels of each row and joins rows that touch and have the same span. A
// hole inside a row goes unnoticed here; the white pixel count covers that for the 256-pixel
// image.
std::vector<Bar> bars(const Decoded& d) {
  std::vector<Bar> out;
  for (int y = 0; y < d.height; ++y) {
    int left = -1, right = -1;
    for (int x = 0; x < d.width; ++x) {
      if (d.white(x, y)) {
        if (left < 0) left = x;
        right = x;
      }
    }
    if (left < 0) continue;
    if (!out.empty() && out.back().bottom == y - 1 && out.back().left == left &&
        out.back().right == right) {
      out.back().bottom = y;
    } else {
      out.push_back({y, y, left, right});
    }
  }
  return out;
}

TEST(Icon, GeometryAndColoursAsDrawn) {
  struct Case {
    int size;
    // Counts every pixel that is not transparent, bars included. The white count at 256 follows
    // from the bars: 25 rows each of 142, 116 and 92 columns make 8750.
    int painted;  // -1: not checked
    int white;    // -1: not checked
    // The first and last painted index, used for rows and columns alike, so the disc must be
    // centred with a one-pixel margin.
    int discFirst, discLast;
    std::vector<Bar> bars;
  } cases[] = {
      {32, 740, -1, 1, 30, {{10, 12, 8, 23}, {16, 18, 9, 22}, {22, 24, 11, 20}}},
      {256, 51040, 8750, 1, 254, {{81, 105, 57, 198}, {131, 155, 70, 185}, {181, 205, 82, 173}}},
      // Below 20 pixels the bars are two rows thick, one row apart and centred,
      // so that the last one keeps the disc below it.
      {16, -1, -1, 1, 14, {{4, 5, 4, 11}, {7, 8, 5, 10}, {10, 11, 6, 9}}},
      {20, -1, -1, 1, 18, {{6, 7, 5, 14}, {10, 11, 6, 13}, {14, 15, 7, 12}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Both states are held to the same geometry; only the disc colour may differ.
    for (IconState state : {IconState::Active, IconState::Inactive}) {
      const Bytes png = iconPNG(c.size, state);
      // The 8-byte signature and the 25-byte IHDR chunk make 33 bytes. IHDR data starts at byte 16
      // with width and height, which puts depth at 24, colour type at 25 and interlacing at 28.
      // These are read from the raw file because decode() converts whatever it gets to RGBA.
      ASSERT_GT(png.size(), 33u);
      // IHDR: 8 bits, colour type 6 (RGBA), not interlaced.
      EXPECT_EQ(png[24], 8);
      EXPECT_EQ(png[25], 6);
      EXPECT_EQ(png[28], 0);
      const Decoded d = decode(png);
      ASSERT_TRUE(d.ok);
      ASSERT_EQ(d.width, c.size);
      ASSERT_EQ(d.height, c.size);

      const std::uint8_t disc[3] = {
          static_cast<std::uint8_t>(state == IconState::Active ? 30 : 138),
          static_cast<std::uint8_t>(state == IconState::Active ? 111 : 143),
          static_cast<std::uint8_t>(state == IconState::Active ? 232 : 152)};
      int painted = 0, white = 0, other = 0;
      // The limits start inverted so that the first painted pixel sets all four.
      int minX = c.size, maxX = -1, minY = c.size, maxY = -1;
      for (int y = 0; y < c.size; ++y) {
        for (int x = 0; x < c.size; ++x) {
          const auto* p = d.at(x, y);
          if (p[3] == 0) {
            if (p[0] || p[1] || p[2]) ++other;  // transparent means (0, 0, 0, 0)
            continue;
          }
          ++painted;
          minX = std::min(minX, x), maxX = std::max(maxX, x);
          minY = std::min(minY, y), maxY = std::max(maxY, y);
          if (d.white(x, y)) {
            ++white;
          } else if (!(p[0] == disc[0] && p[1] == disc[1] && p[2] == disc[2] && p[3] == 255)) {
            ++other;  // no blending, no third colour
          }
        }
      }
      EXPECT_EQ(other, 0);
      if (c.painted >= 0) {
        EXPECT_EQ(painted, c.painted);
      }
      if (c.white >= 0) {
        EXPECT_EQ(white, c.white);
      }
      EXPECT_EQ(minX, c.discFirst);
      EXPECT_EQ(minY, c.discFirst);
      EXPECT_EQ(maxX, c.discLast);
      EXPECT_EQ(maxY, c.discLast);
      const auto got = bars(d);
      // This has to stop the test on a mismatch, since the loop below indexes both lists by the
      // same counter.
      ASSERT_EQ(got.size(), c.bars.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].top, c.bars[i].top) << "bar " << i;
        EXPECT_EQ(got[i].bottom, c.bars[i].bottom) << "bar " << i;
        EXPECT_EQ(got[i].left, c.bars[i].left) << "bar " << i;
        EXPECT_EQ(got[i].right, c.bars[i].right) << "bar " << i;
      }
    }
  }
}

TEST(Icon, BorderOfThe32PixelImageStaysTransparent) {
  const Decoded d = decode(iconPNG(32, IconState::Active));
  ASSERT_TRUE(d.ok);
  for (int i = 0; i < 32; ++i) {
    // Takes one pixel from each of the four edges per step: top, bottom, left and right.
    for (auto [x, y] : {std::pair{i, 0}, {i, 31}, {0, i}, {31, i}}) {
      EXPECT_FALSE(d.painted(x, y)) << x << "," << y;
    }
  }
}

TEST(Icon, TinyAndInvalidSizes) {
  // A size of zero or less yields no bytes at all rather than an empty PNG.
  EXPECT_TRUE(iconPNG(0, IconState::Active).empty());
  EXPECT_TRUE(iconPNG(-5, IconState::Active).empty());
  for (int size : {1, 2, 3, 5}) {
    // Bars wider than the canvas are clipped, never written outside it.
    const Decoded d = decode(iconPNG(size, IconState::Inactive));
    ASSERT_TRUE(d.ok) << size;
    EXPECT_EQ(d.width, size);
  }
}

TEST(Icon, IcoHeaderAndImage) {
  for (IconState state : {IconState::Active, IconState::Inactive}) {
    const Bytes ico = iconICO(state);
    ASSERT_GT(ico.size(), 22u);
    // The 6-byte directory header (reserved, type 1, one image) is followed by the start of its
    // entry: 32 by 32, no palette, one plane, 32 bits per pixel. Only these 14 bytes are compared;
    // the entry's size and offset fields follow at 14 and 18.
    const std::uint8_t header[18] = {0, 0, 1, 0, 1, 0, 32, 32, 0, 0, 1, 0, 32, 0};
    EXPECT_EQ(0, std::memcmp(ico.data(), header, 14));
    EXPECT_EQ(le32(ico, 14), ico.size() - 22);
    EXPECT_EQ(le32(ico, 18), 22u);
    // With a single entry the image starts at 6 + 16 = 22 and runs to the end of the file.
    const Bytes png(ico.begin() + 22, ico.end());
    EXPECT_EQ(png, iconPNG(32, state));
  }
}

TEST(Icon, ApplicationIconFromTheBuildToolHoldsEverySizeDrawnAtItsOwnSize) {
  test::TempDir dir;
  const auto out = dir / "pelvu.ico";
  auto r = test::runProcess({PELVU_ICON_TOOL, out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string file = test::readFile(out);
  const Bytes ico(file.begin(), file.end());
  ASSERT_GT(ico.size(), 6u);
  EXPECT_EQ(ico[4] | (ico[5] << 8), 8);
  const std::vector<IcoImage> images = icoImages(ico);
  // The order matters as well as the count, because each image is matched by index with the size
  // list.
  ASSERT_EQ(images.size(), std::size(kApplicationIconSizes));
  // The images lie back to back after the directory, none overlapping.
  std::size_t at = 6 + 16 * images.size();
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int side = kApplicationIconSizes[i];
    SCOPED_TRACE(side);
    EXPECT_EQ(images[i].side, side);
    // The data offset is the last field of a 16-byte entry, 12 bytes in. With eight images the
    // first must be 6 + 16 * 8 = 134.
    EXPECT_EQ(le32(ico, 6 + 16 * i + 12), at);
    at += images[i].data.size();
    Bytes px;
    // Only the 256-pixel image is stored as PNG and the rest are bitmaps. Both are brought to
    // plain RGBA so that one comparison serves them all.
    if (side == 256) {
      ASSERT_TRUE(images[i].png);
      const Decoded d = decode(images[i].data);
      ASSERT_TRUE(d.ok);
      ASSERT_EQ(d.width, 256);
      px = d.rgba;
    } else {
      ASSERT_FALSE(images[i].png);
      px = pixelsFromIconBitmap(images[i].data, side);
    }
    // Each one is the drawing at its own size, not a scaled copy: at 16
    // pixels the bars are rows 4-5, 7-8 and 10-11, with the disc between
    // them and around them.
    EXPECT_EQ(px, iconPixels(side, IconState::Active));
  }
  // The last image must end exactly at the end of the file, with no bytes left over.
  EXPECT_EQ(at, ico.size());
  const Bytes small = pixelsFromIconBitmap(images[0].data, 16);
  ASSERT_EQ(small.size(), 16u * 16 * 4);
  auto white = [&](int x, int y) {
    const std::uint8_t* p = small.data() + (y * 16 + x) * 4;
    return p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
  };
  // Column 8 crosses all three bars, even the shortest, which spans columns 6 to 9. One column is
  // therefore enough to tell bar rows from the disc rows between and below them.
  for (int y : {4, 5, 7, 8, 10, 11}) EXPECT_TRUE(white(8, y)) << y;
  for (int y : {3, 6, 9, 12, 13}) EXPECT_FALSE(white(8, y)) << y;

  // A path that cannot be written is an error, not an empty icon.
  r = test::runProcess({PELVU_ICON_TOOL, (dir / "missing" / "pelvu.ico").string()});
  EXPECT_EQ(r.exitCode, 1);
}

}  // namespace
}  // namespace pelvu
