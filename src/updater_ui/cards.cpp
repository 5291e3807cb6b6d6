// Status card, history card, icon painters and the card frame; see cards.h.
#include "updater_ui/cards.h"

#include <algorithm>
#include <string>

#include "updater_ui/view_math.h"

namespace launcher::ui {
namespace {

// Lays out text and small vector icons with ImGui and paints a rounded background behind them once
// the content's height is known. Both draw functions create a CardFrame, submit their content and
// then call end(), which has to run once because the constructor leaves a channel split, a group
// and a wrap position open. Icons reserve a layout item first and are painted into its screen
// rectangle, so text can be placed beside them. Style overrides are counted by scope objects that
// undo them on destruction.
ImVec2 add(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

// Colour push/pop that cannot be left unbalanced.
class StyleColours {
 public:
  StyleColours() = default;
  StyleColours(const StyleColours&) = delete;
  StyleColours& operator=(const StyleColours&) = delete;
  // Pops by count from the top of ImGui's stack, so colours pushed elsewhere during this object's
  // life must already be popped by then.
  ~StyleColours() { ImGui::PopStyleColor(count_); }
  void push(ImGuiCol idx, ImU32 colour) {
    ImGui::PushStyleColor(idx, colour);
    ++count_;
  }

 private:
  int count_ = 0;
};

class StyleVars {
 public:
  StyleVars() = default;
  StyleVars(const StyleVars&) = delete;
  StyleVars& operator=(const StyleVars&) = delete;
  ~StyleVars() { ImGui::PopStyleVar(count_); }
  void push(ImGuiStyleVar idx, float v) {
    ImGui::PushStyleVar(idx, v);
    ++count_;
  }
  // ImGui checks the argument type against the variable: two-component ones such as WindowPadding
  // need this overload, scalar ones the float overload.
  void push(ImGuiStyleVar idx, ImVec2 v) {
    ImGui::PushStyleVar(idx, v);
    ++count_;
  }

 private:
  int count_ = 0;
};

// Text in one font and colour, wrapping at the current wrap position.
void coloured_text(ImFont* font, Rgb colour, std::string_view text) {
  // A null font keeps the current one; the pop below repeats this test so the font stack stays
  // balanced.
  if (font != nullptr) ImGui::PushFont(font);
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(colour));
  // The end pointer is passed because a string_view need not be null-terminated, and a '%' in the
  // text is not read as a format.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  if (font != nullptr) ImGui::PopFont();
}

IconRect icon_area(float width, float height) {
  ImGui::Dummy(ImVec2(width, height));
  return {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
}

}  // namespace

ImU32 to_imgui(Rgb c, int alpha) { return IM_COL32(c.r, c.g, c.b, alpha); }

ImFont* UiContext::font(int size) const { return fonts != nullptr ? fonts->get(size) : nullptr; }

void paint_kind_icon(ImDrawList& painter, IconRect rect, HistoryKind kind) {
  const float cx = (rect.min.x + rect.max.x) * 0.5f;
  const float cy = (rect.min.y + rect.max.y) * 0.5f;
  // Half the icon's extent, taken from the shorter side: a 12 × 14 area gives s = 4.8, so strokes
  // span 9.6 of the 12 points and their thickness still fits. Screen y grows downwards, so cy - s
  // is the top.
  const float s = 0.4f * std::min(rect.max.x - rect.min.x, rect.max.y - rect.min.y);
  const ImU32 col = to_imgui(kind_colour(kind));
  constexpr float kLine = 1.8f;
  switch (kind) {
    case HistoryKind::Check: {
      const ImVec2 knee(cx - 0.25f * s, cy + 0.75f * s);
      painter.AddLine(ImVec2(cx - s, cy), knee, col, kLine);
      painter.AddLine(knee, ImVec2(cx + s, cy - 0.8f * s), col, kLine);
      break;
    }
    case HistoryKind::Download:
      painter.AddLine(ImVec2(cx, cy - s), ImVec2(cx, cy + 0.25f * s), col, kLine);
      painter.AddTriangleFilled(ImVec2(cx, cy + s), ImVec2(cx - 0.7f * s, cy + 0.1f * s),
                                ImVec2(cx + 0.7f * s, cy + 0.1f * s), col);
      break;
    case HistoryKind::Error:
      painter.AddLine(ImVec2(cx - s, cy - s), ImVec2(cx + s, cy + s), col, kLine);
      painter.AddLine(ImVec2(cx - s, cy + s), ImVec2(cx + s, cy - s), col, kLine);
      break;
    case HistoryKind::Update:
      // The 0 segment count lets ImGui choose one from the radius.
      painter.AddCircle(ImVec2(cx, cy), 0.85f * s, col, 0, kLine);
      break;
    case HistoryKind::Warning:
      painter.AddTriangleFilled(ImVec2(cx, cy - s), ImVec2(cx - s, cy + 0.8f * s),
                                ImVec2(cx + s, cy + 0.8f * s), col);
      break;
    case HistoryKind::Info:
      painter.AddCircleFilled(ImVec2(cx, cy), 0.45f * s, col);
      break;
  }
}

void paint_stat_icon(ImDrawList& painter, IconRect rect, StatIcon which) {
  const float cx = (rect.min.x + rect.max.x) * 0.5f;
  const float cy = (rect.min.y + rect.max.y) * 0.5f;
  const float h = 0.42f * std::min(rect.max.x - rect.min.x, rect.max.y - rect.min.y);
  const ImU32 col = to_imgui(colours::kMuted);
  constexpr float kLine = 1.2f;
  constexpr float kRounding = 1.0f;
  switch (which) {
    case StatIcon::Files: {
      const float top = cy - 0.85f * h;
      const float rule = top + 0.6f * h;
      painter.AddRect(ImVec2(cx - h, top), ImVec2(cx + h, cy + 0.85f * h), col, kRounding, 0, kLine);
      painter.AddLine(ImVec2(cx - h, rule), ImVec2(cx + h, rule), col, kLine);
      painter.AddLine(ImVec2(cx, top), ImVec2(cx, rule), col, kLine);
      break;
    }
    case StatIcon::Clock: {
      // The centre sits lower to make room for the button on top: the button is at c - 1.15h = cy
      // - h and the circle ends at c + 0.85h = cy + h, which keeps the whole icon centred.
      const float c = cy + 0.15f * h;
      painter.AddCircle(ImVec2(cx, c), 0.85f * h, col, 0, kLine);
      painter.AddLine(ImVec2(cx, c), ImVec2(cx, c - 0.55f * h), col, kLine);
      painter.AddLine(ImVec2(cx - 0.3f * h, c - 1.15f * h), ImVec2(cx + 0.3f * h, c - 1.15f * h), col, kLine);
      break;
    }
    case StatIcon::Clipboard: {
      const float c = cy + 0.1f * h;
      painter.AddRect(ImVec2(cx - 0.8f * h, c - 0.95f * h), ImVec2(cx + 0.8f * h, c + 0.95f * h), col,
                      kRounding, 0, kLine);
      // The clip is centred on the board's top edge: c - 1.175h and c - 0.725h average to c -
      // 0.95h.
      painter.AddRectFilled(ImVec2(cx - 0.4f * h, c - 1.175f * h), ImVec2(cx + 0.4f * h, c - 0.725f * h), col,
                            kRounding);
      break;
    }
  }
}

void labelled_icon_row(const UiContext& ui, StatIcon icon, std::string_view label) {
  const IconRect rect = icon_area(12, 13);
  paint_stat_icon(*ImGui::GetWindowDrawList(), rect, icon);
  ImGui::SameLine(0, 5);
  coloured_text(ui.font(11), colours::kMuted, label);
}

CardFrame::CardFrame(float width, Margins margins, float min_height)
    : list_(ImGui::GetWindowDrawList()),
      origin_(ImGui::GetCursorScreenPos()),
      width_(width),
      margins_(margins),
      min_height_(min_height) {
  // Content goes to channel 1 and the background later to channel 0, which the merge puts
  // underneath. ImGui does not support nested splits on one draw list, so a second frame in the
  // same window must wait for end().
  list_->ChannelsSplit(2);
  list_->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(add(origin_, ImVec2(margins_.left, margins_.top)));
  ImGui::BeginGroup();
  // Wrap positions are window-local, hence GetCursorPos here and not the screen position used for
  // origin_.
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + inner_width());
}

float CardFrame::space_left() const {
  // With a minimum height of 200, a bottom margin of 8 and the cursor 40 below the origin, this
  // gives 152. It turns negative once content passes the minimum, so callers clamp it.
  return origin_.y + min_height_ - margins_.bottom - ImGui::GetCursorScreenPos().y;
}

void CardFrame::end(Rgb fill, float rounding, bool outline) {
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // EndGroup turns the content into a single item, so the last item's rectangle covers all of it.
  // This must be read before another item is submitted.
  const float content_bottom = ImGui::GetItemRectMax().y + margins_.bottom;
  const float height = std::max(min_height_, content_bottom - origin_.y);
  const ImVec2 far = add(origin_, ImVec2(width_, height));
  list_->ChannelsSetCurrent(0);
  list_->AddRectFilled(origin_, far, to_imgui(fill), rounding);
  if (outline) list_->AddRect(origin_, far, to_imgui(colours::kOutline), rounding, 0, 1.0f);
  list_->ChannelsMerge();
  // Rewinds and submits one item of the full card size, so the next widget starts below the card's
  // bottom margin instead of right under the content.
  ImGui::SetCursorScreenPos(origin_);
  ImGui::Dummy(ImVec2(width_, height));
}

void draw_status_card(const UiContext& ui, std::string_view status, bool warning, Rgb accent) {
  CardFrame frame(ImGui::GetContentRegionAvail().x, {});
  if (warning) {
    const IconRect rect = icon_area(14, 16);
    paint_kind_icon(*ImGui::GetWindowDrawList(), rect, HistoryKind::Warning);
    ImGui::SameLine();
    coloured_text(ui.font(13), colours::kWarningText, status);
  } else {
    coloured_text(ui.font(13), accent, status);
  }
  frame.end(colours::kCardFill, 10, true);
}

void draw_history_card(const UiContext& ui, float min_height, const std::deque<HistoryEntry>& history,
                       Rgb primary, Rgb accent) {
  CardFrame frame(ImGui::GetContentRegionAvail().x, {16, 12, 12, 8}, min_height);
  labelled_icon_row(ui, StatIcon::Clipboard, "İşlem Geçmişi");
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 8);

  // The scroll area takes whatever the card's minimum height leaves.
  const float area_height = std::max(24.0f, frame.space_left());

  {  // the scroll area's own style, this card only
    StyleVars vars;
    vars.push(ImGuiStyleVar_ScrollbarSize, 6.0f);
    vars.push(ImGuiStyleVar_GrabMinSize, 12.0f);
    vars.push(ImGuiStyleVar_ScrollbarRounding, 3.0f);
    vars.push(ImGuiStyleVar_GrabRounding, 3.0f);
    vars.push(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    vars.push(ImGuiStyleVar_ItemSpacing, ImVec2(6, 6));
    StyleColours cols;
    cols.push(ImGuiCol_ScrollbarGrab, to_imgui(colours::kScrollHandle));
    cols.push(ImGuiCol_ScrollbarGrabHovered, to_imgui(accent));
    cols.push(ImGuiCol_ScrollbarGrabActive, to_imgui(primary));
    cols.push(ImGuiCol_ScrollbarBg, to_imgui(colours::kScrollTrack, 128));
    // A transparent child background lets the card's fill show through.
    cols.push(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));

    if (ImGui::BeginChild("history", ImVec2(frame.inner_width(), area_height), false)) {
      // 4 points between the text and the scroll bar.
      const float wrap_at = ImGui::GetWindowContentRegionMax().x - 4;
      ImGui::PushTextWrapPos(wrap_at);
      int row = 0;
      for (const HistoryEntry& entry : history) {
        ImGui::PushID(row++);
        const IconRect rect = icon_area(12, 14);
        // The child window has its own draw list, so it is fetched here; these rows are not part
        // of the card's channel split.
        paint_kind_icon(*ImGui::GetWindowDrawList(), rect, entry.kind);
        ImGui::SameLine(0, 6);
        coloured_text(ui.font(11), kind_colour(entry.kind), entry.text);
        ImGui::PopID();
      }
      ImGui::PopTextWrapPos();
    }
    // Needed even when BeginChild returned false, and before the style objects go out of scope.
    ImGui::EndChild();
  }
  frame.end(colours::kCardFill, 10, true);
}

}  // namespace launcher::ui
