// The main view: the dark rounded panel with the header (logo or title), the
// overall progress, the stat cards and the status and history cards, drawn
// every frame from the frame's snapshot of the ProgressState.
#pragma once

#include <imgui.h>

#include <chrono>
#include <optional>

#include "updater_ui/cards.h"
#include "updater_ui/model/progress.h"

namespace launcher::ui {

// The header logo as uploaded by the window (premultiplied RGBA).
struct LogoTexture {
  ImTextureID id{};
  float width = 0;
  float height = 0;
  // Sets premultiplied-alpha blending for the image (reset afterwards).
  ImDrawCallback begin_draw = nullptr;
};

// Window commands the view asks for; the window carries them out.
struct ViewRequests {
  bool minimise = false;  // double click on the header
  bool pressed = false;   // the header was pressed this frame (drag anchor)
  bool held = false;      // the header is held down
  bool dragging = false;  // the header is being dragged
};

// Draws the whole window (one toolkit window covering the display).
// `snapshot` null: the state lock was broken; a default state is drawn.
ViewRequests draw_main_view(const UiContext& ui, const ProgressState* snapshot,
                            std::optional<LogoTexture> logo,
                            std::chrono::steady_clock::time_point started_at);

}  // namespace launcher::ui
