// The main view; see view.h. Everything is laid out top-down in the window
// shrunk by 32 points, consecutive items 6 points apart plus the named
// spaces. Relies on the cards (cards.h) and the toolkit-free helpers
// (view_math.h).
#include "updater_ui/view.h"

#include <algorithm>
#include <cfloat>
#include <string>

#include "updater_ui/view_math.h"

namespace launcher::ui {
namespace {

ImVec2 add(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

// Extra vertical space on top of the item spacing.
void vspace(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

// A null font keeps the current one, so the pop must depend on the same test as the push.
// TextUnformatted takes the text as it is, so the percent sign in "%100" is not read as a format,
// and the view needs no terminating zero.
void text_in(ImFont* font, Rgb colour, std::string_view text) {
  if (font != nullptr) ImGui::PushFont(font);
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  if (font != nullptr) ImGui::PopFont();
}

// Without a font, `size` is ignored and the current font is measured. FLT_MAX and 0 switch off the
// width limit and wrapping.
ImVec2 text_size(ImFont* font, float size, std::string_view text) {
  if (font == nullptr) return ImGui::CalcTextSize(text.data(), text.data() + text.size());
  return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

// One invisible button reserves the strip and catches the mouse; logo and title are then painted
// over it through the draw list, which does not move the layout cursor. What follows therefore
// starts below the strip, whatever was painted.
ViewRequests draw_header(const UiContext& ui, const ProgressState& s, const std::optional<LogoTexture>& logo,
                         float width) {
  ViewRequests req;
  const float strip_height = logo ? 100.0f : 44.0f;
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("##header", ImVec2(width, strip_height));
  // These queries refer to the last submitted item, so they must stay directly after the button.
  req.minimise = ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  // True only in the frame the press begins, whereas `held` stays true until release and
  // `dragging` also waits for the mouse to pass the toolkit's drag threshold.
  req.pressed = ImGui::IsItemActivated();
  req.held = ImGui::IsItemActive();
  req.dragging = ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left);

  ImDrawList& dl = *ImGui::GetWindowDrawList();
  float logo_bottom = top.y;
  if (logo) {
    // The height is at most 58, so with the 8 point gap and the 20 point title the header needs
    // about 86 of its 100 points.
    const LogoSize size = logo_size(width, logo->width, logo->height);
    const ImVec2 p0(top.x + (width - size.width) * 0.5f, top.y);
    // The texture holds premultiplied colours: blend it accordingly.
    if (logo->begin_draw != nullptr) dl.AddCallback(logo->begin_draw, nullptr);
    dl.AddImage(logo->id, p0, add(p0, ImVec2(size.width, size.height)));
    // Callbacks run in draw-list order at render time. This one restores the backend's normal
    // state; without it the title and everything after would be blended as premultiplied too.
    if (logo->begin_draw != nullptr) dl.AddCallback(ImDrawCallback_ResetRenderState, nullptr);
    logo_bottom = top.y + size.height;
  }

  const std::vector<TitleGlyph> glyphs = title_glyphs(s.title, s.primary, s.secondary);
  if (!glyphs.empty()) {
    const int font_size = logo ? 20 : 28;
    ImFont* font = ui.font(font_size);
    const auto size = static_cast<float>(font_size);
    float total = 0;
    // The width is summed glyph by glyph, just as `x` advances below, so the centring matches what
    // is drawn.
    for (const TitleGlyph& g : glyphs) total += text_size(font, size, g.text).x;
    const float line_height = text_size(font, size, "X").y;
    float x = top.x + (width - total) * 0.5f;
    // Without a logo the title is centred in the strip: a 28 point line in 44 points starts 8
    // below the top.
    const float y = logo ? logo_bottom + 8.0f : top.y + (strip_height - line_height) * 0.5f;
    for (const TitleGlyph& g : glyphs) {
      if (font != nullptr) {
        dl.AddText(font, size, ImVec2(x, y), to_imgui(g.colour), g.text.data(),
                   g.text.data() + g.text.size());
      } else {
        dl.AddText(ImVec2(x, y), to_imgui(g.colour), g.text.data(), g.text.data() + g.text.size());
      }
      x += text_size(font, size, g.text).x;
    }
  }
  return req;
}

void draw_progress(const UiContext& ui, const ProgressState& s, float width) {
  text_in(ui.font(14), colours::kMuted, "Toplam İlerleme");
  ImGui::SameLine();
  const ImVec2 percent = text_size(ui.font(16), 16, s.percent_text);
  // Right-aligns the percentage on the label's line: a right edge at 468 and a text 40 wide put it
  // at 428.
  ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - percent.x);
  text_in(ui.font(16), s.accent, s.percent_text);

  vspace(10);
  const ImVec2 bar = ImGui::GetCursorScreenPos();
  // Draw-list shapes take no layout space, so this reserves the bar's; `bar` must be read first,
  // as the item moves the cursor.
  ImGui::Dummy(ImVec2(width, 10));
  ImDrawList& dl = *ImGui::GetWindowDrawList();
  dl.AddRectFilled(bar, add(bar, ImVec2(width, 10)), to_imgui(colours::kCardFill), 5);
  // Clamped here because report_fraction stores values unchecked. A progress of 0.25 on a width of
  // 400 fills 100.
  const float filled = static_cast<float>(std::clamp(s.progress, 0.0, 1.0)) * width;
  if (filled > 1.0f) {
    const ImVec2 end = add(bar, ImVec2(filled, 10));
    dl.AddRectFilled(bar, end, to_imgui(s.primary), 5);
    dl.PushClipRect(bar, end, true);
    const ImU32 left = to_imgui(s.primary);
    const ImU32 right = to_imgui(s.secondary);
    // The corners run clockwise from the upper left. The gradient spans the filled part only, so
    // the secondary colour sits at the moving edge.
    dl.AddRectFilledMultiColor(bar, end, left, right, right, left);
    dl.PopClipRect();
  }

  if (s.bytes_line) {
    vspace(8);
    const ImVec2 size = text_size(ui.font(12), 12, *s.bytes_line);
    // The lower limit of 0 makes a line wider than the view start at the left edge instead of
    // outside it.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (width - size.x) * 0.5f));
    text_in(ui.font(12), colours::kMuted, *s.bytes_line);
  }
}

// The content has to be submitted between the frame's construction and its end call.
void stat_card(const UiContext& ui, float width, StatIcon icon, std::string_view label,
               std::string_view value, Rgb primary) {
  CardFrame frame(width, {});
  labelled_icon_row(ui, icon, label);
  vspace(6);
  text_in(ui.font(18), primary, value);
  frame.end(colours::kCardFill, 10, false);
}

}  // namespace

ViewRequests draw_main_view(const UiContext& ui, const ProgressState* snapshot,
                            std::optional<LogoTexture> logo,
                            std::chrono::steady_clock::time_point started_at) {
  // A broken state lock: the defaults, as from no cached appearance.
  std::optional<ProgressState> fallback;
  // The fallback lives in this function's scope so that `s` can refer to it for the whole frame.
  if (snapshot == nullptr) fallback = ProgressState::from_appearance(std::nullopt, {}, {}, {});
  const ProgressState& s = snapshot != nullptr ? *snapshot : *fallback;

  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 window_size = io.DisplaySize;

  // The panel goes on the toolkit's background layer, which covers the whole
  // window; outside its rounded corners the window stays transparent.
  ImDrawList& bg = *ImGui::GetBackgroundDrawList();
  bg.AddRectFilled(ImVec2(0, 0), window_size, to_imgui(colours::kPanelFill), 16);
  bg.AddRect(ImVec2(0, 0), window_size, to_imgui(colours::kOutline), 16, 0, 1.0f);

  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(window_size);
  // These three are popped together after End; the count there must follow if one is added or
  // removed.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(32, 32));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                                      ImGuiWindowFlags_NoBringToFrontOnFocus |
                                      ImGuiWindowFlags_NoScrollWithMouse;
  ViewRequests req;
  if (ImGui::Begin("##main", nullptr, kFlags)) {
    // Cards inside lay out with the window's own padding rules.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    const float width = ImGui::GetContentRegionAvail().x;
    req = draw_header(ui, s, logo, width);
    vspace(20);
    draw_progress(ui, s, width);
    vspace(20);

    // Two columns and the gap fill the row: a width of 400 with 6 between gives 197 each.
    const float column = (width - ImGui::GetStyle().ItemSpacing.x) * 0.5f;
    // Until freeze_elapsed has stored a value, the time is worked out anew each frame.
    const auto elapsed = s.frozen_elapsed ? *s.frozen_elapsed : std::chrono::steady_clock::now() - started_at;
    stat_card(ui, column, StatIcon::Files, "Dosyalar", s.count_text, s.primary);
    ImGui::SameLine();
    stat_card(ui, column, StatIcon::Clock, "Geçen Süre", elapsed_text(elapsed), s.primary);

    vspace(20);
    draw_status_card(ui, s.status, s.warning, s.accent);
    vspace(16);
    // The history card takes the remaining height less 20, but at least 90: 300 left gives 280,
    // 100 left gives 90.
    const float min_height = std::max(ImGui::GetContentRegionAvail().y - 20.0f, 90.0f);
    draw_history_card(ui, min_height, s.history, s.primary, s.accent);
    // Pairs with the push inside this branch. End below is outside it because ImGui requires it
    // whatever Begin returned; if the branch is skipped, the requests stay false.
    ImGui::PopStyleVar();
  }
  ImGui::End();
  ImGui::PopStyleVar(3);
  return req;
}

}  // namespace launcher::ui
