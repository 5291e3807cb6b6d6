// In-memory image files for tests; see image_fixtures.h.
#include "support/image_fixtures.h"

#include <algorithm>
#include <stdexcept>

#include "support/scratch.h"

namespace launcher::test {
namespace {

// Low byte first, as icon files and stored deflate blocks need: 0x1234 becomes 34 12.
void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
// High byte first, for the PNG fields and the checksum that ends the zlib stream.
void put32be(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}

// The length counts the data alone, while the checksum covers type and data, so both are joined in
// body first. The type must have four characters.
void png_chunk(std::string& out, const char* type, const std::string& data) {
  put32be(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  put32be(out, crc32_of(body));
}

}  // namespace

TestImage solid_image(int width, int height, Pixel colour) {
  return TestImage{width, height, std::vector<Pixel>(static_cast<std::size_t>(width * height), colour)};
}

std::string make_png(const TestImage& image) {
  std::string raw;
  for (int y = 0; y < image.height; ++y) {
    raw += '\0';  // filter: none
    for (int x = 0; x < image.width; ++x) {
      for (std::uint8_t c : image.at(x, y)) raw += static_cast<char>(c);
    }
  }
  // zlib stream of stored blocks.
  std::string z = "\x78\x01";
  std::size_t at = 0;
  // A stored block holds at most 65535 bytes, and only the last one carries the final flag: 70000
  // raw bytes become blocks of 65535 (flag 0) and 4465 (flag 1). Testing at the end gives an empty
  // image its one final block.
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    z += static_cast<char>(at + n == raw.size() ? 1 : 0);
    put16(z, static_cast<std::uint32_t>(n));
    // The length is repeated as its complement, so 5 is followed by 0xFFFA.
    put16(z, static_cast<std::uint32_t>(~n & 0xFFFF));
    z.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  // Adler-32 of the uncompressed rows, not of the blocks: a single byte 1 gives a = 2, b = 2 and
  // the sum 0x00020002.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32be(z, (b << 16) | a);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32be(ihdr, static_cast<std::uint32_t>(image.width));
  put32be(ihdr, static_cast<std::uint32_t>(image.height));
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  png_chunk(png, "IHDR", ihdr);
  png_chunk(png, "IDAT", z);
  png_chunk(png, "IEND", "");
  return png;
}

namespace {

std::string icon_file(int width, int height, int bpp, int colours, const std::string& image) {
  std::string ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, 1);
  // The size has one byte, in which 0 means 256.
  ico += static_cast<char>(width >= 256 ? 0 : width);
  ico += static_cast<char>(height >= 256 ? 0 : height);
  ico += static_cast<char>(colours);
  ico += '\0';
  put16(ico, 1);
  put16(ico, static_cast<std::uint32_t>(bpp));
  put32(ico, static_cast<std::uint32_t>(image.size()));
  // The image starts after the 6-byte header and the single 16-byte entry.
  put32(ico, 22);
  return ico + image;
}

}  // namespace

std::string make_bmp_ico(const TestImage& image, int bpp) {
  const int w = image.width, h = image.height;
  std::vector<Pixel> palette;
  if (bpp <= 8) {
    for (const Pixel& p : image.pixels) {
      // Alpha is cleared so that pixels differing only in alpha share one palette entry; the
      // lookup below must build its key the same way.
      const Pixel opaque{p[0], p[1], p[2], 0};
      if (std::find(palette.begin(), palette.end(), opaque) == palette.end()) palette.push_back(opaque);
    }
    if (palette.size() > (std::size_t{1} << bpp)) throw std::invalid_argument("too many colours for bpp");
  }
  // Rows are padded to whole 4-byte units: 10 pixels at 4 bits are 40 bits, giving 8 bytes here
  // and 4 in the mask.
  const std::size_t xor_stride = ((static_cast<std::size_t>(w) * bpp + 31) / 32) * 4;
  const std::size_t and_stride = ((static_cast<std::size_t>(w) + 31) / 32) * 4;
  std::string bits(xor_stride * h, '\0');
  std::string mask(and_stride * h, '\0');
  for (int y = 0; y < h; ++y) {
    // Rows are stored bottom up, so with h = 4 the top row y = 0 goes to row 3.
    const std::size_t row = static_cast<std::size_t>(h - 1 - y);
    for (int x = 0; x < w; ++x) {
      const Pixel p = image.at(x, y);
      const auto ux = static_cast<std::size_t>(x);
      if (bpp <= 8) {
        const auto index = static_cast<unsigned>(
            std::find(palette.begin(), palette.end(), Pixel{p[0], p[1], p[2], 0}) - palette.begin());
        const std::size_t bit = ux * static_cast<std::size_t>(bpp);
        auto& byte = bits[row * xor_stride + bit / 8];
        // The leftmost pixel takes the highest bits: at 4 bpp, x = 0 shifts by 4 and x = 1 by 0.
        byte = static_cast<char>(static_cast<unsigned char>(byte) | (index << (8 - bpp - bit % 8)));
      } else {
        const std::size_t at = row * xor_stride + ux * static_cast<std::size_t>(bpp / 8);
        bits[at] = static_cast<char>(p[2]);
        bits[at + 1] = static_cast<char>(p[1]);
        bits[at + 2] = static_cast<char>(p[0]);
        if (bpp == 32) bits[at + 3] = static_cast<char>(p[3]);
      }
      // Only alpha 0 is masked; below 32 bpp a half-transparent pixel comes out opaque.
      if (bpp != 32 && p[3] == 0) {
        auto& byte = mask[row * and_stride + ux / 8];
        byte = static_cast<char>(static_cast<unsigned char>(byte) | (0x80u >> (ux % 8)));
      }
    }
  }
  std::string dib;
  put32(dib, 40);
  put32(dib, static_cast<std::uint32_t>(w));
  // The height is doubled because it counts the colour rows and the mask rows together.
  put32(dib, static_cast<std::uint32_t>(h * 2));
  put16(dib, 1);
  put16(dib, static_cast<std::uint32_t>(bpp));
  put32(dib, 0);
  put32(dib, static_cast<std::uint32_t>(bits.size() + mask.size()));
  put32(dib, 0);
  put32(dib, 0);
  put32(dib, static_cast<std::uint32_t>(palette.size()));
  put32(dib, 0);
  for (const Pixel& p : palette) {
    dib += static_cast<char>(p[2]);
    dib += static_cast<char>(p[1]);
    dib += static_cast<char>(p[0]);
    dib += '\0';
  }
  dib += bits;
  dib += mask;
  // A full palette of 256 does not fit the entry's byte and is written as 0.
  return icon_file(w, h, bpp, bpp <= 8 ? static_cast<int>(palette.size() % 256) : 0, dib);
}

std::string make_png_ico(const TestImage& image) {
  return icon_file(image.width, image.height, 32, 0, make_png(image));
}

}  // namespace launcher::test
