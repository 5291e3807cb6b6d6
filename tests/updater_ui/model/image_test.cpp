// Image decoding: PNG through stb_image, icon files in both forms, the
// premultiplied-alpha rounding, and the logo slot's generations.
#include "updater_ui/model/image.h"

#include <gtest/gtest.h>

#include "support/image_fixtures.h"

namespace launcher::ui {
namespace {

using test::Pixel;
using test::TestImage;

// A 5 × 3 picture with four colours, one fully transparent pixel in a
// corner: odd width exercises row padding in every bit depth.
TestImage sample_picture() {
  // Pixels are stored row by row, so index y * 5 + x places 1 at (1,0), 7 at (2,1) and 14 at
  // (4,2), the bottom right corner.
  TestImage img = test::solid_image(5, 3, Pixel{200, 30, 40, 255});
  img.pixels[1] = Pixel{10, 220, 30, 255};
  img.pixels[7] = Pixel{0, 0, 250, 255};
  img.pixels[14] = Pixel{0, 0, 0, 0};
  return img;
}

// Alpha is compared for each pixel, but the colour of a fully transparent one only on request,
// since not every format has to keep it. A failed size check returns from this helper alone; the
// calling test goes on.
void expect_same_pixels(const TestImage& want, const RgbaImage& got, bool compare_transparent_colour) {
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  for (int y = 0; y < want.height; ++y) {
    for (int x = 0; x < want.width; ++x) {
      const Pixel w = want.at(x, y);
      // The decoded image is packed RGBA without row padding: pixel (2,1) of a width of 5 starts
      // at byte (5 + 2) * 4 = 28.
      const std::size_t at = static_cast<std::size_t>((y * want.width + x) * 4);
      EXPECT_EQ(got.pixels[at + 3], w[3]) << x << "," << y;
      if (w[3] == 0 && !compare_transparent_colour) continue;
      EXPECT_EQ(got.pixels[at], w[0]) << x << "," << y;
      EXPECT_EQ(got.pixels[at + 1], w[1]) << x << "," << y;
      EXPECT_EQ(got.pixels[at + 2], w[2]) << x << "," << y;
    }
  }
}

TEST(DecodeImage, PngRoundTripsAndGarbageIsRejected) {
  const TestImage want = sample_picture();
  auto got = decode_image(test::make_png(want));
  ASSERT_TRUE(got.has_value());
  expect_same_pixels(want, *got, true);

  EXPECT_FALSE(decode_image("").has_value());
  EXPECT_FALSE(decode_image("not an image at all").has_value());
  // Half a PNG still has its valid signature, so this must fail on the missing data and not on
  // format detection.
  std::string truncated = test::make_png(want);
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(decode_image(truncated).has_value());
}

TEST(DecodeIco, EveryBitDepthAndPngInIco) {
  const TestImage want = sample_picture();
  for (int bpp : {1, 4, 8, 24, 32}) {
    SCOPED_TRACE(bpp);
    TestImage input = want;
    // One bit per pixel holds two colours, so the picture is reduced first: red above 100 becomes
    // white, other opaque pixels black. The transparent pixel is left as it is.
    if (bpp == 1) {  // two colours only
      for (auto& p : input.pixels)
        p = p[3] == 0 ? p : (p[0] > 100 ? Pixel{255, 255, 255, 255} : Pixel{0, 0, 0, 255});
    }
    auto got = decode_ico(test::make_bmp_ico(input, bpp));
    ASSERT_TRUE(got.has_value());
    // Below 32 bits transparency comes from the mask, so the colour under a transparent pixel
    // isn't compared.
    expect_same_pixels(input, *got, bpp == 32);
  }
  auto png = decode_ico(test::make_png_ico(want));
  ASSERT_TRUE(png.has_value());
  expect_same_pixels(want, *png, true);
}

TEST(DecodeIco, ThirtyTwoBitWithoutAlphaFallsBackToTheMask) {
  // Old writers leave the alpha bytes 0 and rely on the mask.
  TestImage img = test::solid_image(2, 1, Pixel{9, 8, 7, 0});
  // A mask row is padded to 4 bytes, so the single row here is the last 4 bytes of the file. The
  // highest bit of its first byte is pixel 0, and 0x40 is pixel 1.
  std::string ico = test::make_bmp_ico(img, 32);
  // Set the mask bit of pixel 1 (the mask row follows the 8 pixel bytes).
  ico[ico.size() - 4] = static_cast<char>(0x40);
  auto got = decode_ico(ico);
  ASSERT_TRUE(got.has_value());
  // Pixel 0 has alpha byte 0 and a clear mask bit. It must come out opaque, or an icon from such a
  // writer would be invisible.
  EXPECT_EQ(got->pixels[3], 255);
  EXPECT_EQ(got->pixels[7], 0);
}

TEST(DecodeIco, DamagedFilesGiveNothing) {
  const std::string good = test::make_bmp_ico(sample_picture(), 4);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each damaged copy changes one thing in a good file, so a case can't pass because of some other
  // defect.
  std::string bad_type = good;
  // The type field follows the two reserved bytes; an icon has type 1.
  bad_type[2] = 7;
  std::string offset_past_end = good;
  // Byte 18 is the low byte of the image offset: 6 bytes of file header plus 12 into the first
  // entry.
  offset_past_end[18] = static_cast<char>(0xF0);
  std::string short_pixels = good.substr(0, good.size() - 80);
  std::string bad_bpp = good;
  // The file header and one entry take 6 + 16 = 22 bytes, and the bit count is 14 bytes into the
  // bitmap header that follows.
  bad_bpp[22 + 14] = 5;
  const Case cases[] = {{"empty", ""},
                        {"header only", good.substr(0, 6)},
                        {"wrong type", bad_type},
                        {"offset past end", offset_past_end},
                        {"truncated pixels", short_pixels},
                        {"unknown bit depth", bad_bpp}};
  for (const Case& c : cases) EXPECT_FALSE(decode_ico(c.bytes).has_value()) << c.name;
}

TEST(Premultiply, RoundsToNearestAndClearsTransparent) {
  // The third pixel tells rounding from truncation: 1 * 128 / 255 is about 0.502, which must give
  // 1 and not 0. In the last pixel 3 * 1 / 255 rounds to 0.
  RgbaImage img{4, 1, {200, 100, 50, 0, 200, 100, 51, 255, 255, 128, 1, 128, 3, 2, 1, 1}};
  const RgbaImage out = premultiply(img);
  const std::vector<std::uint8_t> want{
      0,   0,   0,  0,    // alpha 0: transparent black
      200, 100, 51, 255,  // alpha 255 keeps the colour
      128, 64,  1,  128,  // 255·128/255 = 128; 128·128/255 = 64.25; 1·128/255 = 0.50…
      0,   0,   0,  1};
  EXPECT_EQ(out.pixels, want);
}

TEST(LogoSlot, GenerationCountsChangesAndBadBytesKeepTheLogo) {
  LogoSlot slot;
  EXPECT_EQ(slot.get()->generation, 0u);
  EXPECT_EQ(slot.get()->image, nullptr);
  // The generation counts real changes, so clearing an empty slot must not advance it.
  slot.clear();  // nothing to clear: no change
  EXPECT_EQ(slot.get()->generation, 0u);

  TestImage half = test::solid_image(2, 2, Pixel{255, 0, 0, 128});
  ASSERT_TRUE(slot.place_encoded(test::make_png(half)));
  auto state = slot.get();
  ASSERT_NE(state->image, nullptr);
  EXPECT_EQ(state->generation, 1u);
  EXPECT_EQ(state->image->pixels[0], 128);  // stored premultiplied

  // A failed decode must leave both the old image and its generation in place.
  EXPECT_FALSE(slot.place_encoded("garbage"));
  EXPECT_EQ(slot.get()->generation, 1u);
  EXPECT_NE(slot.get()->image, nullptr);

  // This time there is a logo to remove, so clearing counts as the second change.
  slot.clear();
  EXPECT_EQ(slot.get()->generation, 2u);
  EXPECT_EQ(slot.get()->image, nullptr);
}

}  // namespace
}  // namespace launcher::ui
