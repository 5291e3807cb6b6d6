// Inputs that once made the decoder do far too much work.
#include <gtest/gtest.h>

#include <string>

#include "updater_ui/model/image.h"

namespace launcher::ui {
namespace {

TEST(DecodeImageRegression, SignatureLessFormatsAreNotDecoded) {
  // 29 bytes that a TGA reader takes for a 4118 × 4112 image.
  const unsigned char tga[] = {0xfe, 0x00, 0x02, 0x00, 0x00, 0xfd, 0x5a, 0xff, 0xff, 0xff,
                               0xff, 0x10, 0x16, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                               0x06, 0x06, 0x06, 0xff, 0xff, 0x00, 0xff, 0x00, 0x08};
  EXPECT_FALSE(decode_image(std::string(reinterpret_cast<const char*>(tga), sizeof tga)));
  LogoSlot slot;
  EXPECT_FALSE(slot.place_encoded(std::string(reinterpret_cast<const char*>(tga), sizeof tga)));
}

}  // namespace
}  // namespace launcher::ui
