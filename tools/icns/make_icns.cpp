// make_icns <icon.ico> <out.icns>: the application bundle's icon, made at
// build time from the launcher's built-in window icon, so the bundle and the
// window show the same picture without a second checked-in image.
//
// The largest image of the Windows icon is decoded with the launcher's own
// image decoder and scaled by nearest neighbour (the icon is pixel art; a
// smoothing filter would only blur it) to every size the Finder and the Dock
// ask for. Each size is stored as a PNG entry; an .icns file is the magic
// "icns", its total length, then entries of a four-letter type, the entry
// length (header included) and the data, all lengths big-endian.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "updater_ui/model/image.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

namespace {

struct Entry {
  const char* type;
  int size;
};
// PNG-capable entry types: icp4/icp5/icp6 (16, 32, 64), ic07/ic08/ic09 (128,
// 256, 512) and the high-resolution ic11..ic14 (16, 32, 128, 256 at 2x).
constexpr Entry kEntries[] = {
    {"icp4", 16},  {"icp5", 32}, {"icp6", 64}, {"ic07", 128}, {"ic08", 256},
    {"ic09", 512}, {"ic11", 32}, {"ic12", 64}, {"ic13", 256}, {"ic14", 512},
};

launcher::ui::RgbaImage scaled(const launcher::ui::RgbaImage& src, int size) {
  launcher::ui::RgbaImage out;
  out.width = size;
  out.height = size;
  out.pixels.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
  for (int y = 0; y < size; ++y) {
    const int sy = y * src.height / size;
    for (int x = 0; x < size; ++x) {
      const int sx = x * src.width / size;
      const std::size_t from = (static_cast<std::size_t>(sy) * static_cast<std::size_t>(src.width) +
                                static_cast<std::size_t>(sx)) *
                               4;
      const std::size_t to =
          (static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)) * 4;
      for (int c = 0; c < 4; ++c)
        out.pixels[to + static_cast<std::size_t>(c)] = src.pixels[from + static_cast<std::size_t>(c)];
    }
  }
  return out;
}

void append_png(void* context, void* data, int size) {
  auto* out = static_cast<std::string*>(context);
  out->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_icns <icon.ico> <out.icns>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string ico = bytes.str();
  const auto icon = launcher::ui::decode_ico(ico);
  if (!icon || icon->width <= 0 || icon->height <= 0) {
    std::fprintf(stderr, "make_icns: %s is not a readable icon\n", argv[1]);
    return 1;
  }
  std::string body;
  for (const Entry& e : kEntries) {
    const auto image = scaled(*icon, e.size);
    std::string png;
    if (stbi_write_png_to_func(append_png, &png, image.width, image.height, 4, image.pixels.data(),
                               image.width * 4) == 0) {
      std::fprintf(stderr, "make_icns: PNG encoding failed at %d pixels\n", e.size);
      return 1;
    }
    body.append(e.type, 4);
    put_be32(body, static_cast<std::uint32_t>(png.size() + 8));
    body += png;
  }
  std::string file = "icns";
  put_be32(file, static_cast<std::uint32_t>(body.size() + 8));
  file += body;
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_icns: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
