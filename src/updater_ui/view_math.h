// The toolkit-free parts of the views: the fixed colours, the title's
// upper-casing and per-character gradient, the logo scale and the elapsed
// time text. Kept apart from the drawing so they can be checked directly.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "updater_ui/model/progress.h"

namespace launcher::ui {

namespace colours {
inline constexpr Rgb kPanelFill{15, 17, 21};
inline constexpr Rgb kOutline{55, 65, 81};
inline constexpr Rgb kCardFill{31, 41, 55};
inline constexpr Rgb kMuted{156, 163, 175};
inline constexpr Rgb kWarningText{252, 211, 77};
inline constexpr Rgb kScrollHandle{75, 85, 99};
inline constexpr Rgb kScrollTrack{16, 21, 28};  // drawn with alpha 128
}  // namespace colours

Rgb kind_colour(HistoryKind kind);

// Upper case with the language-independent mapping for Basic Latin, Latin-1
// and Latin Extended-A: "i" and "ı" both become "I", "ß" becomes "SS";
// everything else passes unchanged. Invalid UTF-8 bytes pass unchanged.
std::string upper_case_invariant(std::string_view utf8);

struct TitleGlyph {
  std::string text;  // one character (UTF-8)
  Rgb colour;
};
// The upper-cased title, one entry per character, running from `secondary`
// at the first character to `primary` at the last.
std::vector<TitleGlyph> title_glyphs(std::string_view title, Rgb primary, Rgb secondary);

struct LogoSize {
  float width = 0;
  float height = 0;
};
// The logo scaled by min(strip × 0.75 / width, 58 / height, 2).
LogoSize logo_size(float strip_width, float texture_width, float texture_height);

// "{:02}:{:02}:{:02}" of whole seconds; hours are not wrapped.
std::string elapsed_text(std::chrono::steady_clock::duration elapsed);

}  // namespace launcher::ui
