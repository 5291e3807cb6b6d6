// The status card, the history card and the small vector icons they and the
// stat cards use. Drawn with the toolkit every frame from the frame's
// snapshot; nothing is kept between frames except the toolkit's own scroll
// offset of the history area.
#pragma once

#include <imgui.h>

#include <deque>
#include <string_view>

#include "updater_ui/fonts.h"
#include "updater_ui/model/progress.h"

namespace launcher::ui {

struct IconRect {
  ImVec2 min;
  ImVec2 max;
};

enum class StatIcon { Files, Clock, Clipboard };

ImU32 to_imgui(Rgb c, int alpha = 255);

void paint_kind_icon(ImDrawList& painter, IconRect rect, HistoryKind kind);
void paint_stat_icon(ImDrawList& painter, IconRect rect, StatIcon which);

// The fonts the cards draw with.
struct UiContext {
  const FontSet* fonts = nullptr;
  ImFont* font(int size) const;
};

// A left-to-right row: a 12 × 13 stat icon, 5 points, the label in muted
// grey at size 11.
void labelled_icon_row(const UiContext& ui, StatIcon icon, std::string_view label);

void draw_status_card(const UiContext& ui, std::string_view status, bool warning, Rgb accent);
void draw_history_card(const UiContext& ui, float min_height, const std::deque<HistoryEntry>& history,
                       Rgb primary, Rgb accent);

// A framed area laid out top-down: begin(), draw the content, end(). The
// background is painted behind the content once its height is known.
class CardFrame {
 public:
  struct Margins {
    float left = 16, right = 16, top = 16, bottom = 16;
  };
  CardFrame(float width, Margins margins, float min_height = 0);
  // Paints the fill (and the 1-point outline when asked) behind the content
  // and reserves the frame's space in the layout.
  void end(Rgb fill, float rounding, bool outline);
  // Width available to the content.
  float inner_width() const { return width_ - margins_.left - margins_.right; }
  float min_height() const { return min_height_; }
  // Height left below the layout cursor within the minimum height.
  float space_left() const;

 private:
  ImDrawList* list_;
  ImVec2 origin_;
  float width_;
  Margins margins_;
  float min_height_;
};

}  // namespace launcher::ui
