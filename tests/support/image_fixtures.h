// Small image files built in memory for tests: PNG (stored deflate, no
// compression library needed), and Windows icon files in the classic BMP
// form (1/4/8/24/32 bits per pixel with an AND mask) or holding a PNG.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace launcher::test {

using Pixel = std::array<std::uint8_t, 4>;  // r, g, b, a

struct TestImage {
  int width = 0;
  int height = 0;
  std::vector<Pixel> pixels;  // row-major, top row first
  Pixel at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

TestImage solid_image(int width, int height, Pixel colour);

// An RGBA PNG of the image.
std::string make_png(const TestImage& image);

// A one-image icon file. bpp 1, 4 and 8 use a palette made of the image's
// distinct colours (alpha is carried by the AND mask: alpha 0 → masked);
// 24 uses the mask too; 32 stores alpha in the pixels and an all-clear mask.
std::string make_bmp_ico(const TestImage& image, int bpp);
std::string make_png_ico(const TestImage& image);

}  // namespace launcher::test
