// Image decoding shared by the window (icon, logo texture) and the branding
// refresh (which only learns whether logo bytes decode). PNG and JPEG through
// stb_image; ICO (PNG-in-ICO and the classic BMP form) on top of it.
// LogoSlot is the shared slot where the branding thread leaves the decoded
// logo; the window uploads it as a texture on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/thread.h"

namespace launcher::ui {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width × height × 4, straight alpha
};

// PNG / JPEG (and whatever else stb_image reads); nothing when undecodable or
// either side is 0.
std::optional<RgbaImage> decode_image(std::string_view bytes);
// The largest image of a Windows icon file; nothing when undecodable.
std::optional<RgbaImage> decode_ico(std::string_view bytes);
// Alpha 0 → transparent black; 255 keeps the colour; else c × a / 255 rounded.
RgbaImage premultiply(RgbaImage image);

struct LogoState {
  std::shared_ptr<const RgbaImage> image;  // premultiplied; null: no logo
  std::uint64_t generation = 0;            // bumped on every change
};

class LogoSlot {
 public:
  // Decodes `bytes`; on success places the premultiplied image and returns
  // true; on failure leaves the slot as it was.
  bool place_encoded(std::string_view bytes);
  void place(RgbaImage premultiplied);
  void clear();
  // Broken when a thread crashed while holding the slot.
  Result<LogoState, platform::Broken> get() const;

 private:
  mutable platform::Mutex<LogoState> state_;
};

}  // namespace launcher::ui
