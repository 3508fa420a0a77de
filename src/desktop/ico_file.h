// Reading ICO files back: the directory's images and the pixels of the
// bitmap form. Kept apart from the drawing so that it needs no PNG library.
#pragma once

#include <cstdint>
#include <vector>

namespace pelvu {

using Bytes = std::vector<std::uint8_t>;

// The images an ICO file's directory lists, in order; empty when the file
// does not read (a short header, an entry pointing outside the file).
struct IcoImage {
  int side = 0;
  bool png = false;
  Bytes data;  // the stored bytes of the image
};
std::vector<IcoImage> icoImages(const Bytes& ico);
// The RGBA pixels of a 32-bit bitmap image as an ICO file stores it.
Bytes pixelsFromIconBitmap(const Bytes& dib, int side);

}  // namespace pelvu
