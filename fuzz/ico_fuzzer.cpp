// The icon reader (and the PNG/JPEG decoder it uses) on arbitrary bytes: a
// decoded image has positive sides and exactly width × height × 4 bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "updater_ui/model/image.h"

namespace {

void check_image(const launcher::ui::RgbaImage& image) {
  FUZZ_CHECK(image.width > 0 && image.height > 0, "an image with an empty side");
  FUZZ_CHECK(image.pixels.size() ==
                 static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4,
             "pixel buffer does not match the sides");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher;
  const std::string_view bytes = fuzz::as_text(data, size);
  if (auto icon = ui::decode_ico(bytes)) {
    check_image(*icon);
    const ui::RgbaImage pre = ui::premultiply(*icon);
    FUZZ_CHECK(pre.pixels.size() == icon->pixels.size(), "premultiplying changed the size");
  }
  if (auto image = ui::decode_image(bytes)) check_image(*image);
  return 0;
}
