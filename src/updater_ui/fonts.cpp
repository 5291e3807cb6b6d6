// FontSet: loads the embedded font into the toolkit's atlas; see fonts.h.
// The atlas does not own the embedded bytes (they are static data).
#include "updater_ui/fonts.h"

#include <imgui.h>

#include <cstddef>
#include <cstdlib>

namespace launcher::resources {
extern const unsigned char kUiFontTtf[];
extern const std::size_t kUiFontTtf_size;
}  // namespace launcher::resources

namespace launcher::ui {
namespace {
// Basic Latin, Latin-1 Supplement (includes "·" U+00B7), Latin Extended-A.
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x007E, 0x00A0, 0x00FF, 0x0100, 0x017F, 0};
}  // namespace

bool FontSet::load(ImFontAtlas& atlas, float pixel_scale) {
  bool ok = true;
  for (std::size_t i = 0; i < kFontSizes.size(); ++i) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = 2;
    config.OversampleV = 1;
    // The atlas only reads the data it is handed.
    void* data = const_cast<unsigned char*>(resources::kUiFontTtf);
    fonts_[i] =
        atlas.AddFontFromMemoryTTF(data, static_cast<int>(resources::kUiFontTtf_size),
                                   static_cast<float>(kFontSizes[i]) * pixel_scale, &config, kGlyphRanges);
    if (fonts_[i] == nullptr) ok = false;
  }
  return ok;
}

ImFont* FontSet::get(int size) const {
  std::size_t best = 0;
  for (std::size_t i = 0; i < kFontSizes.size(); ++i) {
    if (std::abs(kFontSizes[i] - size) < std::abs(kFontSizes[best] - size)) best = i;
  }
  return fonts_[best];
}

}  // namespace launcher::ui
