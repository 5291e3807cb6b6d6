// The window's event loop on the GUI toolkit (GLFW + Dear ImGui + OpenGL 3),
// with the worker body, the window-failure path and the timings passed in so
// that tests can run the real window with a stand-in worker.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "updater_ui/app.h"
#include "updater_ui/model/image.h"
#include "updater_ui/window.h"

namespace launcher::ui {

// What a test sees after each drawn frame (the GL context is current).
class FrameProbe {
 public:
  virtual ~FrameProbe() = default;
  // The frame just drawn, top row first, straight from the back buffer.
  virtual RgbaImage read_pixels() = 0;
  // As if the user had closed the window.
  virtual void request_user_close() = 0;
  virtual int frame_index() const = 0;
  // When this frame's logic step began (frame time = now − this).
  virtual std::chrono::steady_clock::time_point frame_started_at() const = 0;
  virtual bool window_visible() const = 0;
  // Whether the framebuffer was created with transparency.
  virtual bool transparent_framebuffer() const = 0;
  virtual ProgressApp& app() = 0;
};

// Called when no window could be created, with the toolkit's error text; it
// owns lock_fd from then on.
using OpenFailureFn = std::function<WindowResult(WorkerArgs args, int lock_fd, std::string error)>;

struct WindowSettings {
  WorkerBody worker;
  OpenFailureFn on_open_failure;
  AppTimings timings;
  std::function<void(FrameProbe&)> after_frame;  // tests only
  bool gui_fails_for_test = false;               // tests only: as if the GUI back end did not start
};

// The whole window start: cached appearance, state, icon, window, event
// loop, settlement. Blocks until the window is gone.
WindowResult run_window(WorkerArgs args, int lock_fd, WindowSettings settings);

// The window icon: "client.ico" in `exe_dir`, else the built-in icon;
// nothing when neither decodes.
std::optional<RgbaImage> load_window_icon(const std::filesystem::path& exe_dir);
// The built-in icon file (766 bytes).
std::string_view builtin_icon_bytes();

}  // namespace launcher::ui
