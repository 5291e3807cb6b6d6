// The main view on an offscreen toolkit context (no window, no GL): the
// header's clicks and drags, and frames drawn from unusual states.
#include "updater_ui/view.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <vector>

#include "updater_ui/fonts.h"

namespace launcher::ui {
namespace {

class OffscreenView : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    fonts_.load(*ImGui::GetIO().Fonts);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGui::GetIO().DisplaySize = ImVec2(600, 640);
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetStyle().ItemSpacing = ImVec2(8, 6);
  }
  void TearDown() override { ImGui::DestroyContext(); }

  // One frame with the mouse at `pos` (button down or up), `dt` seconds after
  // the previous one.
  ViewRequests frame(ImVec2 pos, bool down, float dt = 0.05f, const ProgressState* state = nullptr) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = dt;
    io.MousePos = pos;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    const ViewRequests req = draw_main_view(UiContext{&fonts_}, state != nullptr ? state : &state_,
                                            std::nullopt, std::chrono::steady_clock::now());
    ImGui::Render();
    return req;
  }

  FontSet fonts_;
  ProgressState state_;
};

const ImVec2 kInHeader{300, 50};  // the 44-point strip starts 32 points from the top

TEST_F(OffscreenView, SingleClickDoesNothing) {
  frame(kInHeader, false);
  const ViewRequests press = frame(kInHeader, true);
  EXPECT_TRUE(press.pressed);
  EXPECT_FALSE(press.minimise);
  const ViewRequests release = frame(kInHeader, false);
  EXPECT_FALSE(release.minimise);
  EXPECT_FALSE(release.dragging);
  EXPECT_FALSE(release.held);
}

TEST_F(OffscreenView, DoubleClickMinimises) {
  frame(kInHeader, false);
  frame(kInHeader, true);
  frame(kInHeader, false);
  EXPECT_TRUE(frame(kInHeader, true).minimise);
}

TEST_F(OffscreenView, DraggingTheHeaderAsksToMoveTheWindow) {
  frame(kInHeader, false);
  EXPECT_TRUE(frame(kInHeader, true).pressed);
  ViewRequests req;
  for (int i = 1; i <= 5; ++i) req = frame(ImVec2(kInHeader.x + 5.0f * i, kInHeader.y), true);
  EXPECT_TRUE(req.held);
  EXPECT_TRUE(req.dragging);
  EXPECT_FALSE(frame(ImVec2(330, 50), false).dragging);
}

TEST_F(OffscreenView, ClicksOutsideTheHeaderAreIgnored) {
  const ImVec2 below{300, 300};
  frame(below, false);
  frame(below, true);
  frame(below, false);
  const ViewRequests req = frame(below, true);
  EXPECT_FALSE(req.minimise);
  EXPECT_FALSE(req.pressed);
}

// Every vertex of the last rendered frame, position and colour.
struct Vertex {
  float x, y;
  ImU32 col;
  bool operator==(const Vertex&) const = default;
};
std::vector<Vertex> rendered_vertices() {
  std::vector<Vertex> out;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) out.push_back({v.pos.x, v.pos.y, v.col});
  }
  return out;
}

TEST_F(OffscreenView, UnusualStatesDraw) {
  ProgressState s;
  s.title = "";
  s.progress = 7.5;  // clamped
  s.bytes_line = "";
  s.secondary = Rgb{1, 2, 3};  // a colour only the bar's gradient uses
  for (int i = 0; i < 100; ++i) s.history.push_back({std::string(2000, 'x'), HistoryKind::Update});
  s.frozen_elapsed = std::chrono::hours(100);
  frame(kInHeader, false, 0.05f, &s);
  // The bar is filled exactly to its right end (the panel's width less its
  // 32-point padding), not 7.5 times past it.
  float bar_end = 0;
  for (const Vertex& v : rendered_vertices()) {
    if (v.col == to_imgui(s.secondary)) bar_end = std::max(bar_end, v.x);
  }
  EXPECT_FLOAT_EQ(bar_end, 600.0f - 32.0f);
  const std::vector<Vertex> unusual = rendered_vertices();

  // A broken state lock draws exactly what the default state draws.
  const auto started = std::chrono::steady_clock::now();
  auto draw = [&](const ProgressState* state) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 0.05f;
    ImGui::NewFrame();
    draw_main_view(UiContext{&fonts_}, state, LogoTexture{ImTextureID{}, 16, 16, nullptr}, started);
    ImGui::Render();
    return rendered_vertices();
  };
  const ProgressState defaults;
  draw(&defaults);
  const std::vector<Vertex> expected = draw(&defaults);
  const std::vector<Vertex> broken = draw(nullptr);
  EXPECT_FALSE(broken.empty());
  EXPECT_TRUE(broken == expected);
  EXPECT_FALSE(broken == unusual);
}

}  // namespace
}  // namespace launcher::ui
