// The window's event loop: GLFW window (borderless, fixed 600 × 640,
// transparent framebuffer), Dear ImGui with the dark style and the embedded
// font, the logo texture, header drag and minimise, repaint wake-ups, and the
// frame sequence logic step → main view → render.
//
// Owns every toolkit resource for the life of run_window (RAII: GLFW session,
// window, ImGui context and back ends, logo texture). Relies on ProgressApp
// (app.h) for the logic and settlement, and on the views (view.h).
//
// Repaint requests may come from any thread, also after the window is gone
// (a worker left running, the detached branding thread): they pass through a
// gate that is closed before GLFW shuts down.
//
// Pacing: the loop wakes on input, on repaint requests (several between two
// frames wake it once) and at the latest every 100 ms; frames come at most
// 60 a second. A frame whose draw data equals the last presented one is not
// rendered again.
#include "updater_ui/window_loop.h"

// macOS marks its OpenGL headers deprecated; this program uses them on purpose.
#define GL_SILENCE_DEPRECATION
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "branding/appearance.h"
#include "updater_ui/fonts.h"
#include "updater_ui/view.h"

namespace launcher::resources {
extern const unsigned char kBuiltinIcon[];
extern const std::size_t kBuiltinIcon_size;
}  // namespace launcher::resources

namespace launcher::ui {
namespace {

constexpr int kWidth = 600;
constexpr int kHeight = 640;
constexpr const char* kTitle = "Duskmoor Updater";
constexpr double kIdleRefresh = 0.1;  // seconds: at least ten frames a second
// Wake-ups from many reporting threads are coalesced to this frame rate.
constexpr auto kMinFrameInterval = std::chrono::microseconds(16'667);

std::string glfw_error_text() {
  const char* description = nullptr;
  const int code = glfwGetError(&description);
  if (description != nullptr) return description;
  return "GLFW error " + std::to_string(code);
}

class GlfwSession {
 public:
  GlfwSession() : ok_(init()) {
    if (!ok_) error_ = glfw_error_text();
  }
  ~GlfwSession() {
    if (ok_) glfwTerminate();
  }
  GlfwSession(const GlfwSession&) = delete;
  GlfwSession& operator=(const GlfwSession&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  static bool init() {
    // In an app bundle GLFW would make the bundle's resources folder the
    // working directory; "error.log" and the saved logs belong beside the
    // executable, where main put the working directory.
    glfwInitHint(GLFW_COCOA_CHDIR_RESOURCES, GLFW_FALSE);
    return glfwInit() == GLFW_TRUE;
  }

  bool ok_;
  std::string error_;
};

struct WindowDeleter {
  void operator()(GLFWwindow* w) const { glfwDestroyWindow(w); }
};
using WindowPtr = std::unique_ptr<GLFWwindow, WindowDeleter>;

// Closed before glfwTerminate so that no repaint request reaches a GLFW that
// is shutting down. Requests between two frames wake the loop once.
struct RepaintGate {
  platform::Mutex<bool> open{true};
  std::atomic<bool> pending{false};
  void post() {
    if (pending.exchange(true)) return;  // a wake-up is already on its way
    if (auto g = open.lock(); g && **g) glfwPostEmptyEvent();
  }
  // Called by the loop before it reads the state for a frame.
  void frame_begins() { pending.store(false); }
  void close() {
    if (auto g = open.lock()) **g = false;
  }
};

// The last presented frame's draw data. A frame whose draw data is the same
// byte for byte would put the same pixels on screen: the software renderers
// spend most of the idle CPU on those, so such frames are not rendered again
// (the logic step still runs every frame).
class PresentedFrame {
 public:
  bool same_as(const ImDrawData& data) {
    scratch_.clear();
    const auto append = [this](const void* p, std::size_t n) {
      const auto* b = static_cast<const unsigned char*>(p);
      scratch_.insert(scratch_.end(), b, b + n);
    };
    append(&data.DisplaySize, sizeof data.DisplaySize);
    for (int i = 0; i < data.CmdListsCount; ++i) {
      const ImDrawList* list = data.CmdLists[i];
      append(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
      append(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
      for (const ImDrawCmd& cmd : list->CmdBuffer) {
        append(&cmd.ClipRect, sizeof cmd.ClipRect);
        append(&cmd.TextureId, sizeof cmd.TextureId);
        append(&cmd.VtxOffset, sizeof cmd.VtxOffset);
        append(&cmd.IdxOffset, sizeof cmd.IdxOffset);
        append(&cmd.ElemCount, sizeof cmd.ElemCount);
        const bool has_callback = cmd.UserCallback != nullptr;
        append(&has_callback, sizeof has_callback);
      }
    }
    const bool same = scratch_ == last_;
    std::swap(scratch_, last_);
    return same;
  }

 private:
  std::vector<unsigned char> scratch_;
  std::vector<unsigned char> last_;
};

class ImGuiSession {
 public:
  explicit ImGuiSession(GLFWwindow* window) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // The layout is fixed; nothing is worth saving beside the game files.
    io.IniFilename = nullptr;
    ImGui::StyleColorsDark();
    ImGui::GetStyle().ItemSpacing = ImVec2(8, 6);
    // Sharp text on high-density screens: glyphs at the screen's pixel
    // density, drawn at their size in points.
    int ww = 0, fw = 0, unused = 0;
    glfwGetWindowSize(window, &ww, &unused);
    glfwGetFramebufferSize(window, &fw, &unused);
    const float density = ww > 0 ? std::max(1.0f, static_cast<float>(fw) / static_cast<float>(ww)) : 1.0f;
    fonts_.load(*io.Fonts, density);
    io.FontGlobalScale = 1.0f / density;
    platform_ok_ = ImGui_ImplGlfw_InitForOpenGL(window, true);
    renderer_ok_ = platform_ok_ && ImGui_ImplOpenGL3_Init("#version 150");
  }
  ~ImGuiSession() {
    if (renderer_ok_) ImGui_ImplOpenGL3_Shutdown();
    if (platform_ok_) ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
  }
  ImGuiSession(const ImGuiSession&) = delete;
  ImGuiSession& operator=(const ImGuiSession&) = delete;
  bool ok() const { return platform_ok_ && renderer_ok_; }
  const FontSet& fonts() const { return fonts_; }

 private:
  FontSet fonts_;
  bool platform_ok_ = false;
  bool renderer_ok_ = false;
};

// The header logo as a GL texture, re-uploaded when the slot's generation
// changes ("tenant_logo", linear filtering).
class LogoUpload {
 public:
  LogoUpload() = default;
  LogoUpload(const LogoUpload&) = delete;
  LogoUpload& operator=(const LogoUpload&) = delete;
  ~LogoUpload() { release(); }

  // True once after the texture was replaced: the same GL name may come
  // back for new pixels, so the draw data alone does not show the change.
  bool take_changed() { return std::exchange(changed_, false); }

  std::optional<LogoTexture> sync(const LogoSlot& slot) {
    auto state = slot.get();
    if (!state) return std::nullopt;  // broken slot: text-only header
    if (state->generation != generation_) {
      generation_ = state->generation;
      changed_ = true;
      release();
      if (state->image != nullptr && state->image->width > 0 && state->image->height > 0)
        upload(*state->image);
    }
    if (texture_ == 0) return std::nullopt;
    return LogoTexture{reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture_)),
                       static_cast<float>(width_), static_cast<float>(height_), &premultiplied_blend};
  }

 private:
  static void premultiplied_blend(const ImDrawList*, const ImDrawCmd*) {
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  }

  void upload(const RgbaImage& img) {
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, img.width, img.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 img.pixels.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    width_ = img.width;
    height_ = img.height;
  }
  void release() {
    if (texture_ != 0) glDeleteTextures(1, &texture_);
    texture_ = 0;
  }

  GLuint texture_ = 0;
  bool changed_ = false;
  int width_ = 0;
  int height_ = 0;
  std::uint64_t generation_ = 0;
};

class GlfwControl final : public WindowControl {
 public:
  explicit GlfwControl(GLFWwindow* w) : w_(w) {}
  void set_floating(bool on_top) override {
    glfwSetWindowAttrib(w_, GLFW_FLOATING, on_top ? GLFW_TRUE : GLFW_FALSE);
  }
  void focus() override { glfwFocusWindow(w_); }
  void hide() override { glfwHideWindow(w_); }
  void close() override { glfwSetWindowShouldClose(w_, GLFW_TRUE); }

 private:
  GLFWwindow* w_;
};

// Per-window state reached from GLFW callbacks.
struct LoopState {
  bool close_requested = false;
  bool must_render = true;  // the window system lost the pixels (exposed, resized)
};

void on_close_request(GLFWwindow* w) {
  if (auto* state = static_cast<LoopState*>(glfwGetWindowUserPointer(w))) state->close_requested = true;
}
void on_refresh(GLFWwindow* w) {
  if (auto* state = static_cast<LoopState*>(glfwGetWindowUserPointer(w))) state->must_render = true;
}
void on_framebuffer_size(GLFWwindow* w, int, int) { on_refresh(w); }

void render_frame(GLFWwindow* w) {
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(w, &fw, &fh);
  glViewport(0, 0, fw, fh);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

// Moves the window with the cursor while the header is dragged, in screen
// coordinates (the cursor's window coordinates change as the window moves).
class HeaderDrag {
 public:
  void update(GLFWwindow* w, const ViewRequests& req) {
    if (!req.held) {
      anchored_ = false;
      return;
    }
    double cx = 0, cy = 0;
    int wx = 0, wy = 0;
    glfwGetCursorPos(w, &cx, &cy);
    glfwGetWindowPos(w, &wx, &wy);
    const double sx = wx + cx, sy = wy + cy;
    if (req.pressed || !anchored_) {
      anchor_ = Anchor{sx, sy, wx, wy};
      anchored_ = true;
    }
    if (!req.dragging) return;
    const int nx = anchor_.wx + static_cast<int>(sx - anchor_.sx);
    const int ny = anchor_.wy + static_cast<int>(sy - anchor_.sy);
    if (nx != wx || ny != wy) glfwSetWindowPos(w, nx, ny);
  }

 private:
  struct Anchor {
    double sx = 0, sy = 0;
    int wx = 0, wy = 0;
  };
  // A plain member and a flag rather than std::optional: GCC 12 at -Os
  // reports the optional's fields as maybe uninitialized right after it was
  // set (a false -Wmaybe-uninitialized).
  Anchor anchor_;
  bool anchored_ = false;
};

class Probe final : public FrameProbe {
 public:
  Probe(GLFWwindow* w, LoopState& state, ProgressApp& app) : w_(w), state_(state), app_(app) {}
  RgbaImage read_pixels() override {
    if (!rendered) {  // a frame that was not rendered again: render it for reading
      render_frame(w_);
      rendered = true;
    }
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(w_, &fw, &fh);
    RgbaImage img;
    img.width = fw;
    img.height = fh;
    img.pixels.resize(static_cast<std::size_t>(fw) * static_cast<std::size_t>(fh) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, fw, fh, GL_RGBA, GL_UNSIGNED_BYTE, img.pixels.data());
    // GL rows run bottom-up.
    const std::size_t stride = static_cast<std::size_t>(fw) * 4;
    for (int y = 0; y < fh / 2; ++y) {
      std::swap_ranges(img.pixels.begin() + static_cast<std::ptrdiff_t>(y * stride),
                       img.pixels.begin() + static_cast<std::ptrdiff_t>((y + 1) * stride),
                       img.pixels.begin() + static_cast<std::ptrdiff_t>((fh - 1 - y) * stride));
    }
    return img;
  }
  void request_user_close() override {
    state_.close_requested = true;
    glfwSetWindowShouldClose(w_, GLFW_TRUE);
  }
  int frame_index() const override { return frame; }
  std::chrono::steady_clock::time_point frame_started_at() const override { return started; }
  bool window_visible() const override { return glfwGetWindowAttrib(w_, GLFW_VISIBLE) == GLFW_TRUE; }
  bool transparent_framebuffer() const override {
    return glfwGetWindowAttrib(w_, GLFW_TRANSPARENT_FRAMEBUFFER) == GLFW_TRUE;
  }
  ProgressApp& app() override { return app_; }
  int frame = 0;
  bool rendered = false;
  std::chrono::steady_clock::time_point started;

 private:
  GLFWwindow* w_;
  LoopState& state_;
  ProgressApp& app_;
};

WindowResult open_failed(WorkerArgs args, LockHolder& lock, const WindowSettings& settings,
                         std::string error) {
  const int fd = lock.take().value_or(-1);
  if (settings.on_open_failure) return settings.on_open_failure(std::move(args), fd, std::move(error));
  LockHolder closing(fd);
  return WindowResult{};
}

}  // namespace

std::string_view builtin_icon_bytes() {
  return {reinterpret_cast<const char*>(resources::kBuiltinIcon), resources::kBuiltinIcon_size};
}

std::optional<RgbaImage> load_window_icon(const std::filesystem::path& exe_dir) {
  std::string bytes;
  {
    std::ifstream in(exe_dir / "client.ico", std::ios::binary);
    char buf[16384];
    while (in && (in.read(buf, sizeof buf) || in.gcount() > 0))
      bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) bytes.clear();
  }
  if (bytes.empty()) bytes.assign(builtin_icon_bytes());
  auto icon = decode_ico(bytes);
  if (!icon) icon = decode_image(bytes);
  if (!icon || icon->width <= 0 || icon->height <= 0) return std::nullopt;
  return icon;
}

WindowResult run_window(WorkerArgs args, int lock_fd, WindowSettings settings) {
  LockHolder lock(lock_fd);
  branding::CachedAppearance appearance = branding::load_cached_appearance(args.game_dir);
  ProgressState initial = ProgressState::from_appearance(appearance.title, appearance.primary,
                                                         appearance.secondary, appearance.accent);
  auto logo_slot = std::make_shared<LogoSlot>();
  const std::optional<RgbaImage> icon = load_window_icon(args.game_dir);

  auto gate = std::make_shared<RepaintGate>();
  // Outlives the toolkit: the result is settled after the window is gone.
  std::optional<ProgressApp> app;
  std::optional<std::string> gui_error;  // set: the toolkit is torn down, then the windowless pass
  {
    GlfwSession glfw;
    if (!glfw.ok()) return open_failed(std::move(args), lock, settings, glfw.error());

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
    WindowPtr window(glfwCreateWindow(kWidth, kHeight, kTitle, nullptr, nullptr));
    if (!window) return open_failed(std::move(args), lock, settings, glfw_error_text());
    GLFWwindow* w = window.get();
    glfwMakeContextCurrent(w);
    glfwSwapInterval(1);
    if (icon) {
      GLFWimage image{icon->width, icon->height, const_cast<unsigned char*>(icon->pixels.data())};
      glfwSetWindowIcon(w, 1, &image);
    }

    LoopState loop;
    glfwSetWindowUserPointer(w, &loop);
    glfwSetWindowCloseCallback(w, on_close_request);
    glfwSetWindowRefreshCallback(w, on_refresh);
    glfwSetFramebufferSizeCallback(w, on_framebuffer_size);

    {
      ImGuiSession gui(w);
      if (!gui.ok() || settings.gui_fails_for_test) {
        // The pass then runs without a window; the window goes first, so that
        // nobody looks at a frozen one for the whole pass.
        gui_error = "ImGui back end could not start";
      } else {
        // The application object exists from here: the elapsed clock starts.
        ProgressReporter reporter(std::move(initial), RepaintFn{}, std::chrono::steady_clock::now());
        reporter.set_repaint([gate] { gate->post(); });
        app.emplace(args, std::move(appearance), reporter, logo_slot, settings.worker, settings.timings);
        const UiContext ui{&gui.fonts()};
        GlfwControl control(w);
        LogoUpload logo;
        HeaderDrag drag;
        Probe probe(w, loop, *app);
        PresentedFrame presented;
        auto last_frame = std::chrono::steady_clock::now();

        for (int frame = 0;; ++frame) {
          if (frame > 0) {
            glfwWaitEventsTimeout(kIdleRefresh);
            const auto since = std::chrono::steady_clock::now() - last_frame;
            if (since < kMinFrameInterval) {
              std::this_thread::sleep_for(kMinFrameInterval - since);
              glfwPollEvents();
            }
          }
          if (glfwWindowShouldClose(w)) break;
          last_frame = std::chrono::steady_clock::now();
          gate->frame_begins();

          ImGui_ImplOpenGL3_NewFrame();
          ImGui_ImplGlfw_NewFrame();
          ImGui::NewFrame();

          const std::optional<ProgressState> snapshot =
              app->logic_step(last_frame, loop.close_requested, control);
          const ViewRequests req = draw_main_view(ui, snapshot ? &*snapshot : nullptr, logo.sync(*logo_slot),
                                                  reporter.started_at());
          if (req.minimise) glfwIconifyWindow(w);
          drag.update(w, req);

          ImGui::Render();
          if (logo.take_changed()) loop.must_render = true;
          const bool render = !presented.same_as(*ImGui::GetDrawData()) || loop.must_render;
          if (render) {
            render_frame(w);
            loop.must_render = false;
          }
          if (settings.after_frame) {
            probe.frame = frame;
            probe.rendered = render;
            probe.started = last_frame;
            settings.after_frame(probe);
          }
          if (render) glfwSwapBuffers(w);
          if (glfwWindowShouldClose(w)) break;
        }
        // A close request from the user cancels the pass.
        if (loop.close_requested) app->cancel_flag()->store(true);
      }
    }
    glfwSetWindowUserPointer(w, nullptr);
    gate->close();
  }
  if (gui_error) return open_failed(std::move(args), lock, settings, std::move(*gui_error));
  return app->settle(lock);
}

}  // namespace launcher::ui
