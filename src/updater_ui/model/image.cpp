// Image decoding for the window icon and the tenant logo, and the LogoSlot.
//
// Owns: the stb_image instance of the program (compiled here with static
// linkage so it cannot clash with another copy linked by the GUI toolkit),
// the ICO reader (PNG-in-ICO and the classic BMP form with 1/4/8/24/32-bit
// images and the AND mask) and the premultiplied-alpha conversion.
// Relies on: stb_image for PNG, JPEG and the other raster formats it reads.
#include "updater_ui/model/image.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
// Logos come from the network: PNG through stb_image, JPEG through
// libjpeg-turbo (stb's JPEG reader reads past its Huffman tables on hostile
// input). Formats without a signature (TGA and the like) are not read at
// all: they would let a few bytes claim a huge image.
#define STBI_ONLY_PNG
// stb_image is included as a system header (see CMakeLists.txt): its own
// warnings are not ours.
#include <stb_image.h>
#include <turbojpeg.h>

namespace launcher::ui {
namespace {

// Larger images are refused before decoding: nothing the window shows needs
// them, and a hostile file must not make us allocate gigabytes.
constexpr int kMaxSide = 8192;

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}
std::uint8_t byte_at(std::string_view b, std::size_t at) { return static_cast<std::uint8_t>(b[at]); }

bool is_png(std::string_view b) {
  static constexpr std::array<unsigned char, 8> kSig{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return b.size() >= kSig.size() && std::memcmp(b.data(), kSig.data(), kSig.size()) == 0;
}

// Every chunk of a PNG must lie inside the data: stb_image grows its buffer
// to whatever length a data chunk claims before it reads the chunk, so a
// 90-byte file could make it ask for gigabytes.
bool png_chunks_fit(std::string_view b) {
  std::size_t pos = 8;
  while (b.size() - pos >= 8) {
    const std::uint32_t length = (static_cast<std::uint32_t>(static_cast<unsigned char>(b[pos])) << 24) |
                                 (static_cast<std::uint32_t>(static_cast<unsigned char>(b[pos + 1])) << 16) |
                                 (static_cast<std::uint32_t>(static_cast<unsigned char>(b[pos + 2])) << 8) |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(b[pos + 3]));
    if (b.size() - pos < 12 || length > b.size() - pos - 12) return false;
    const bool end = b.compare(pos + 4, 4, "IEND") == 0;
    pos += 12 + static_cast<std::size_t>(length);
    if (end) break;
  }
  return true;
}

// The classic icon image: BITMAPINFOHEADER, palette, XOR rows, AND mask rows
// (all rows bottom-up, padded to 4 bytes). The header's height covers both
// bitmaps, so the image is half as high.
std::optional<RgbaImage> decode_ico_bitmap(std::string_view b) {
  if (b.size() < 40) return std::nullopt;
  const std::uint32_t header_size = le32(b, 0);
  const auto width = static_cast<std::int32_t>(le32(b, 4));
  const auto double_height = static_cast<std::int32_t>(le32(b, 8));
  const std::uint16_t bpp = le16(b, 14);
  const std::uint32_t compression = le32(b, 16);
  const std::uint32_t colours_used = le32(b, 32);
  if (header_size < 40 || header_size > b.size()) return std::nullopt;
  if (width <= 0 || width > kMaxSide || double_height <= 1 || double_height > 2 * kMaxSide)
    return std::nullopt;
  // BI_RGB, or BI_BITFIELDS with the standard 32-bit layout.
  if (compression != 0 && !(compression == 3 && bpp == 32)) return std::nullopt;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return std::nullopt;
  const int height = double_height / 2;

  std::size_t at = header_size;
  if (compression == 3 && header_size == 40) at += 12;  // the three masks follow the header
  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bpp <= 8) {
    const std::size_t entries = colours_used != 0 ? colours_used : (std::size_t{1} << bpp);
    if (entries > 256 || at + entries * 4 > b.size()) return std::nullopt;
    for (std::size_t i = 0; i < entries; ++i) {
      palette.push_back({byte_at(b, at + i * 4 + 2), byte_at(b, at + i * 4 + 1), byte_at(b, at + i * 4)});
    }
    at += entries * 4;
  }
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const std::size_t xor_stride = ((w * bpp + 31) / 32) * 4;
  const std::size_t and_stride = ((w + 31) / 32) * 4;
  if (at + xor_stride * h > b.size()) return std::nullopt;
  const std::size_t xor_at = at;
  const std::size_t and_at = at + xor_stride * h;
  // Some writers leave out the mask of 32-bit images; the others need it.
  const bool has_mask = and_at + and_stride * h <= b.size();
  if (!has_mask && bpp != 32) return std::nullopt;

  RgbaImage img;
  img.width = width;
  img.height = height;
  img.pixels.assign(w * h * 4, 0);
  bool any_alpha = false;
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t row = xor_at + (h - 1 - y) * xor_stride;
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* px = &img.pixels[(y * w + x) * 4];
      if (bpp <= 8) {
        const std::size_t bit = x * bpp;
        const std::uint8_t packed = byte_at(b, row + bit / 8);
        const unsigned shift = 8 - bpp - static_cast<unsigned>(bit % 8);
        const std::size_t index = (packed >> shift) & ((1u << bpp) - 1);
        if (index >= palette.size()) return std::nullopt;
        px[0] = palette[index][0];
        px[1] = palette[index][1];
        px[2] = palette[index][2];
        px[3] = 255;
      } else {
        const std::size_t p = row + x * (bpp / 8);
        px[0] = byte_at(b, p + 2);
        px[1] = byte_at(b, p + 1);
        px[2] = byte_at(b, p);
        px[3] = bpp == 32 ? byte_at(b, p + 3) : 255;
        if (bpp == 32 && px[3] != 0) any_alpha = true;
      }
    }
  }
  // The AND mask decides transparency, except for 32-bit images that carry
  // their own alpha channel.
  if (has_mask && (bpp != 32 || !any_alpha)) {
    for (std::size_t y = 0; y < h; ++y) {
      const std::size_t row = and_at + (h - 1 - y) * and_stride;
      for (std::size_t x = 0; x < w; ++x) {
        const bool transparent = (byte_at(b, row + x / 8) & (0x80u >> (x % 8))) != 0;
        img.pixels[(y * w + x) * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  return img;
}

bool is_jpeg(std::string_view b) {
  return b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF &&
         static_cast<unsigned char>(b[1]) == 0xD8 && static_cast<unsigned char>(b[2]) == 0xFF;
}

std::optional<RgbaImage> decode_jpeg(std::string_view bytes) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto len = static_cast<unsigned long>(bytes.size());
  int w = 0, h = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(tj.get(), data, len, &w, &h, &subsampling, &colourspace) != 0) return std::nullopt;
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return std::nullopt;
  RgbaImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  if (tjDecompress2(tj.get(), data, len, img.pixels.data(), w, 0, h, TJPF_RGBA, TJFLAG_STOPONWARNING) != 0) {
    return std::nullopt;
  }
  return img;
}

}  // namespace

std::optional<RgbaImage> decode_image(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  if (is_jpeg(bytes)) return decode_jpeg(bytes);
  if (!is_png(bytes) || !png_chunks_fit(bytes)) return std::nullopt;
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (stbi_info_from_memory(data, len, &w, &h, &channels) == 0) return std::nullopt;
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return std::nullopt;
  stbi_uc* pixels = stbi_load_from_memory(data, len, &w, &h, &channels, 4);
  if (pixels == nullptr) return std::nullopt;
  std::unique_ptr<stbi_uc, void (*)(void*)> owner(pixels, stbi_image_free);
  if (w <= 0 || h <= 0) return std::nullopt;
  RgbaImage img;
  img.width = w;
  img.height = h;
  img.pixels.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  return img;
}

std::optional<RgbaImage> decode_ico(std::string_view bytes) {
  if (bytes.size() < 6 || le16(bytes, 0) != 0 || (le16(bytes, 2) != 1 && le16(bytes, 2) != 2)) {
    return std::nullopt;
  }
  const std::size_t count = le16(bytes, 4);
  if (count == 0 || 6 + count * 16 > bytes.size()) return std::nullopt;
  struct Entry {
    std::size_t area;
    std::uint16_t bpp;
    std::string_view data;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + i * 16;
    const std::size_t w = byte_at(bytes, e) == 0 ? 256 : byte_at(bytes, e);
    const std::size_t h = byte_at(bytes, e + 1) == 0 ? 256 : byte_at(bytes, e + 1);
    const std::uint32_t size = le32(bytes, e + 8);
    const std::uint32_t offset = le32(bytes, e + 12);
    if (offset > bytes.size() || size > bytes.size() - offset || size == 0) continue;
    entries.push_back({w * h, le16(bytes, e + 6), bytes.substr(offset, size)});
  }
  // Largest first; the deeper colour wins between equal sizes. A damaged
  // image does not hide a smaller intact one.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.area != b.area ? a.area > b.area : a.bpp > b.bpp;
  });
  for (const Entry& entry : entries) {
    auto img = is_png(entry.data) ? decode_image(entry.data) : decode_ico_bitmap(entry.data);
    if (img && img->width > 0 && img->height > 0) return img;
  }
  return std::nullopt;
}

RgbaImage premultiply(RgbaImage image) {
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    const unsigned a = image.pixels[i + 3];
    if (a == 255) continue;
    for (std::size_t c = 0; c < 3; ++c) {
      // c × a / 255 rounded to the nearest integer (no exact ties exist).
      image.pixels[i + c] =
          a == 0 ? 0 : static_cast<std::uint8_t>((2u * image.pixels[i + c] * a + 255u) / 510u);
    }
  }
  return image;
}

bool LogoSlot::place_encoded(std::string_view bytes) {
  auto img = decode_image(bytes);
  if (!img) return false;
  place(premultiply(std::move(*img)));
  return true;
}

void LogoSlot::place(RgbaImage premultiplied) {
  auto image = std::make_shared<const RgbaImage>(std::move(premultiplied));
  if (auto guard = state_.lock()) {
    (*guard)->image = std::move(image);
    ++(*guard)->generation;
  }
}

void LogoSlot::clear() {
  if (auto guard = state_.lock()) {
    if ((*guard)->image != nullptr) {
      (*guard)->image.reset();
      ++(*guard)->generation;
    }
  }
}

Result<LogoState, platform::Broken> LogoSlot::get() const {
  auto guard = state_.lock();
  if (!guard) return err(platform::Broken{});
  return LogoState(**guard);
}

}  // namespace launcher::ui
