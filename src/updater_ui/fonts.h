// The window's font: the embedded TrueType font, added to the toolkit's atlas
// once per size the views use (the toolkit has no dynamic font sizes).
// Glyphs: Basic Latin, Latin-1 (with "·"), Latin Extended-A — every Turkish
// letter in both cases.
#pragma once

#include <array>

struct ImFont;
struct ImFontAtlas;

namespace launcher::ui {

inline constexpr std::array<int, 8> kFontSizes{11, 12, 13, 14, 16, 18, 20, 28};

class FontSet {
 public:
  // Adds every size to `atlas`, rasterised at `pixel_scale` pixels per point
  // (2 on Retina screens; the caller then sets the toolkit's global font
  // scale to 1 / pixel_scale). False when the font could not be loaded (the
  // toolkit's default font is used then).
  bool load(ImFontAtlas& atlas, float pixel_scale = 1.0f);
  // The font of that size (the nearest loaded one); null before load().
  ImFont* get(int size) const;

 private:
  std::array<ImFont*, kFontSizes.size()> fonts_{};
};

}  // namespace launcher::ui
