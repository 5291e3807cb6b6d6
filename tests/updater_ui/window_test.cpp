// The real window under a private Xvfb with Mesa's software GL: a scripted
// progress state drawn and checked pixel by pixel, and how the window ends
// for each outcome (user close during a download, Failed, LaunchGame,
// Restart, a worker that does not stop, no display at all).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <thread>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <GLFW/glfw3.h>
#include <stb_image_write.h>

#include "branding/appearance.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"
#include "support/xvfb.h"
#include "updater_ui/window_loop.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WINDOW_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WINDOW_TEST_SANITIZED 1
#endif

#ifdef WINDOW_TEST_SANITIZED
// The GL driver keeps a few allocations until the process ends and is
// unloaded before the leak check; they are not this program's.
extern "C" [[gnu::used]] const char* __lsan_default_suppressions() {
  return "leak:libGLX_mesa.so\nleak:ImGui_ImplOpenGL3_RenderDrawData\n";
}
#endif

namespace launcher::ui {
namespace {

using namespace std::chrono_literals;

constexpr Rgb kPrimary{0, 200, 0};
constexpr Rgb kSecondary{0, 0, 255};

struct Px {
  int r, g, b, a;
};
Px pixel(const RgbaImage& img, int x, int y) {
  const std::size_t at =
      (static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width) + static_cast<std::size_t>(x)) * 4;
  return {img.pixels[at], img.pixels[at + 1], img.pixels[at + 2], img.pixels[at + 3]};
}
bool near(Px p, Rgb c, int tolerance) {
  return std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance &&
         std::abs(p.b - c.b) <= tolerance;
}

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifdef WINDOW_TEST_SANITIZED
    // llvmpipe's JIT registers its unwind tables while holding the unwinder's
    // lock; a sanitizer that unwinds on every allocation then deadlocks.
    // Mesa's interpreting software renderer draws the same pixels.
    setenv("GALLIUM_DRIVER", "softpipe", 0);
    setenv("DRAW_USE_LLVM", "0", 0);
#endif
    xvfb_ = new test::XvfbServer();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (xvfb_->running()) return;
    // CI installs Xvfb (scripts/install-deps): there a missing X server is a
    // broken machine, not a reason to leave the window untested.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "Xvfb unavailable: " << xvfb_->error();
    GTEST_SKIP() << "Xvfb unavailable: " << xvfb_->error();
  }

  WorkerArgs args() const {
    return WorkerArgs{"https://example.invalid", game_.path(), game_.path() / "client"};
  }

  // Settings whose hook closes the window (as the user would) once `ready`
  // holds, and gives up after many frames.
  static WindowSettings settings(WorkerBody worker) {
    WindowSettings s;
    s.worker = std::move(worker);
    s.timings.settle_deadline = 2s;
    s.timings.settle_poll = 10ms;
    return s;
  }

  test::ScratchDir game_;
  static test::XvfbServer* xvfb_;
};
test::XvfbServer* WindowTest::xvfb_ = nullptr;

TEST_F(WindowTest, DrawsTheScriptedStateAndClosingCancelsTheDownload) {
  branding::CachedAppearance cached;
  cached.title = "güncelleme";
  cached.primary = kPrimary;
  cached.secondary = kSecondary;
  ASSERT_TRUE(branding::write_cached_appearance(game_.path(), cached));

  auto scripted = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  WindowSettings s = settings([scripted, stopped](shell::PassContext ctx) {
    ctx.reporter.set_warning_status("Güncelleme atlandı: sunucuya ulaşılamadı");
    for (int i = 0; i < 30; ++i) ctx.reporter.add_history("Dosyalar kontrol ediliyor...", HistoryKind::Info);
    ctx.reporter.add_history(
        "İndiriliyor: çok uzun bir paket adı, kartın genişliğini aşıp bir sonraki satıra kayan, iki satırı "
        "dolduran bir satır.zip",
        HistoryKind::Download);
    ctx.reporter.add_history("[DOWNLOAD_PARTIAL_FAIL] pack01.zip", HistoryKind::Error);
    ctx.reporter.report_fraction(1.0f);
    // A 400 × 100 logo: opaque on the left, half-transparent white on the right.
    test::TestImage logo = test::solid_image(400, 100, {200, 100, 50, 255});
    for (int y = 0; y < 100; ++y) {
      for (int x = 200; x < 400; ++x)
        logo.pixels[static_cast<std::size_t>(y * 400 + x)] = {255, 255, 255, 128};
    }
    ctx.logo_slot->place_encoded(test::make_png(logo));
    TransferCounters& c = ctx.reporter.counters();
    c.bytes_total = 5 << 20;
    c.bytes_done = 3 << 19;
    c.packs_total = 2;
    scripted->store(true);
    // A download that runs until the window cancels it.
    while (!ctx.cancel_flag->load()) std::this_thread::sleep_for(5ms);
    stopped->store(true);
  });
  std::optional<RgbaImage> shot;
  bool transparent = false;
  s.after_frame = [&](FrameProbe& probe) {
    if (probe.frame_index() > 400) probe.request_user_close();
    auto state = probe.app().reporter().snapshot();
    if (shot || !scripted->load() || !state || !state->bytes_line || probe.frame_index() < 3) return;
    shot = probe.read_pixels();
    transparent = probe.transparent_framebuffer();
    probe.request_user_close();
  };

  const WindowResult result = run_window(args(), -1, s);
  EXPECT_EQ(result.kind, WindowResult::Kind::Exit);
  EXPECT_TRUE(stopped->load()) << "the worker saw the cancel flag and ended before the window returned";
  ASSERT_TRUE(shot.has_value());
  ASSERT_EQ(shot->width, 600);
  ASSERT_EQ(shot->height, 640);

  const auto artefact = test::bin_dir().parent_path() / "test-artifacts" / "window_main_view.png";
  std::filesystem::create_directories(artefact.parent_path());
  stbi_write_png(artefact.c_str(), shot->width, shot->height, 4, shot->pixels.data(), shot->width * 4);
  std::cout << "screenshot: " << artefact.string()
            << (transparent ? " (transparent framebuffer)" : " (opaque framebuffer)") << std::endl;

  // The logo is scaled to 232 × 58 and centred at the top of the header;
  // its half-transparent half blends over the panel (premultiplied).
  EXPECT_TRUE(near(pixel(*shot, 250, 60), {200, 100, 50}, 2));
  EXPECT_TRUE(near(pixel(*shot, 350, 60), {135, 136, 138}, 3));
  EXPECT_TRUE(near(pixel(*shot, 170, 60), {15, 17, 21}, 0));  // left of the logo
  // Panel fill between the edge and the content area.
  EXPECT_TRUE(near(pixel(*shot, 16, 320), {15, 17, 21}, 0));
  EXPECT_TRUE(near(pixel(*shot, 584, 500), {15, 17, 21}, 0));
  // Outside the rounded corners: the clear colour, transparent when the
  // framebuffer has alpha (Xvfb has no compositor, so usually it does not).
  for (auto [x, y] :
       {std::pair{0, 0}, std::pair{1, 1}, std::pair{598, 1}, std::pair{1, 638}, std::pair{599, 639}}) {
    const Px p = pixel(*shot, x, y);
    EXPECT_TRUE(near(p, {0, 0, 0}, 0)) << x << "," << y;
    if (transparent) {
      EXPECT_EQ(p.a, 0) << x << "," << y;
    }
  }
  // The full bar runs from primary at its left end to secondary at its right.
  int bar_y = -1;
  for (int y = 80; y < 300 && bar_y < 0; ++y) {
    if (near(pixel(*shot, 40, y), kPrimary, 14) && near(pixel(*shot, 560, y), kSecondary, 14)) bar_y = y;
  }
  ASSERT_GE(bar_y, 0) << "no bar row with the gradient ends";
  // The warning triangle at the left of the status card.
  bool triangle = false;
  for (int y = bar_y + 100; y < 620 && !triangle; ++y) {
    for (int x = 46; x <= 64 && !triangle; ++x) triangle = near(pixel(*shot, x, y), {252, 211, 77}, 6);
  }
  EXPECT_TRUE(triangle);
  // The error entry's cross, in the icon column of the history card.
  bool cross = false;
  for (int y = bar_y + 100; y < 620 && !cross; ++y) {
    for (int x = 46; x <= 62 && !cross; ++x) cross = near(pixel(*shot, x, y), {239, 68, 68}, 10);
  }
  EXPECT_TRUE(cross);
}

TEST_F(WindowTest, OutcomesDecideHowTheWindowEnds) {
  struct Case {
    const char* name;
    PassOutcome outcome;
    bool pass_lock;
    WindowResult::Kind want;
    bool want_lock_back;
  };
  const Case cases[] = {
      {"LaunchGame hands the lock back", PassOutcome::launch_game(), true, WindowResult::Kind::LaunchGame,
       true},
      {"LaunchGame without a lock is Exit", PassOutcome::launch_game(), false, WindowResult::Kind::Exit,
       false},
      {"Restart", PassOutcome::restart("/games/client.old"), true, WindowResult::Kind::Restart, false},
      {"Exit", PassOutcome::exit(), true, WindowResult::Kind::Exit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    const int lock = c.pass_lock ? fds[0] : -1;
    if (!c.pass_lock) close(fds[0]);

    WindowSettings s =
        settings([outcome = c.outcome](shell::PassContext ctx) { ctx.reporter.finish(outcome); });
    bool hidden_seen = false;
    s.after_frame = [&](FrameProbe& probe) {
      if (!probe.window_visible()) hidden_seen = true;
      if (probe.frame_index() > 400) probe.request_user_close();
    };
    const WindowResult result = run_window(args(), lock, s);
    EXPECT_EQ(result.kind, c.want);
    if (c.want_lock_back) {
      EXPECT_EQ(result.lock_fd, lock);
      EXPECT_TRUE(fd_open(lock));
      close(lock);
    } else if (c.pass_lock) {
      EXPECT_FALSE(fd_open(lock)) << "the lock descriptor is closed";
    }
    if (c.want == WindowResult::Kind::Restart) {
      EXPECT_EQ(result.backup_path, "/games/client.old");
    }
    if (c.outcome.kind == PassOutcome::Kind::LaunchGame) {
      EXPECT_TRUE(hidden_seen);
    }
  }
}

TEST_F(WindowTest, FailedStaysOpenUntilTheUserClosesIt) {
  WindowSettings s = settings([](shell::PassContext ctx) { ctx.reporter.finish(PassOutcome::failed()); });
  int frames_after_failed = 0;
  s.after_frame = [&](FrameProbe& probe) {
    auto state = probe.app().reporter().snapshot();
    if (state && state->outcome.kind == PassOutcome::Kind::Failed) ++frames_after_failed;
    if (frames_after_failed == 5) {
      EXPECT_TRUE(probe.window_visible());
      probe.request_user_close();
    }
    if (probe.frame_index() > 400) probe.request_user_close();
  };
  EXPECT_EQ(run_window(args(), -1, s).kind, WindowResult::Kind::Exit);
  EXPECT_EQ(frames_after_failed, 5);
}

TEST_F(WindowTest, AWorkerThatDoesNotStopIsGivenUpAfterTheBoundedWait) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  WindowSettings s = settings([release, ended](shell::PassContext) {
    while (!release->load()) std::this_thread::sleep_for(5ms);  // ignores the cancel flag
    ended->store(true);
  });
  s.timings.settle_deadline = 300ms;
  s.after_frame = [](FrameProbe& probe) {
    if (probe.frame_index() == 2) probe.request_user_close();
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_window(args(), -1, s).kind, WindowResult::Kind::Exit);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(ended->load());
  EXPECT_GE(waited, 300ms);
  release->store(true);
  while (!ended->load()) std::this_thread::sleep_for(5ms);
}

TEST_F(WindowTest, AGuiThatDoesNotStartLeavesNoWindowForTheWindowlessPass) {
  WindowSettings s = settings([](shell::PassContext) {});
  s.gui_fails_for_test = true;
  bool called = false;
  bool window_gone = false;
  s.on_open_failure = [&](WorkerArgs, int fd, std::string text) {
    called = true;
    // Neither a window nor the toolkit is left while the pass runs.
    window_gone = glfwGetCurrentContext() == nullptr;
    EXPECT_EQ(text, "ImGui back end could not start");
    if (fd >= 0) close(fd);
    return WindowResult{WindowResult::Kind::Exit, -1, {}};
  };
  const WindowResult result = run_window(args(), -1, s);
  EXPECT_EQ(result.kind, WindowResult::Kind::Exit);
  EXPECT_TRUE(called);
  EXPECT_TRUE(window_gone);
}

// The toolkit must not move the working directory (an app bundle's resources
// folder on macOS): the relative log paths are meant for the game folder.
TEST_F(WindowTest, TheWorkingDirectoryStaysWhereMainPutIt) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(game_.path());
  std::vector<std::filesystem::path> seen;
  WindowSettings s = settings([](shell::PassContext ctx) { ctx.reporter.finish(PassOutcome::exit()); });
  s.after_frame = [&](FrameProbe&) { seen.push_back(std::filesystem::current_path()); };
  run_window(args(), -1, s);
  const std::filesystem::path after = std::filesystem::current_path();
  std::filesystem::current_path(before);
  ASSERT_FALSE(seen.empty());
  for (const auto& p : seen) EXPECT_EQ(p, game_.path());
  EXPECT_EQ(after, game_.path());
}

TEST(WindowOpenFailure, NoDisplayRunsTheFallbackWithTheLock) {
  const char* display = std::getenv("DISPLAY");
  const std::optional<std::string> saved =
      display != nullptr ? std::optional<std::string>(display) : std::nullopt;
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  test::ScratchDir game;

  WindowSettings s;
  bool worker_ran = false;
  s.worker = [&](shell::PassContext) { worker_ran = true; };
  std::string error;
  int handed_fd = -2;
  s.on_open_failure = [&](WorkerArgs, int fd, std::string text) {
    error = std::move(text);
    handed_fd = fd;
    return WindowResult{WindowResult::Kind::Exit, -1, {}};
  };
  run_window(WorkerArgs{"https://example.invalid", game.path(), game.path() / "client"}, fds[0], s);
  if (saved) setenv("DISPLAY", saved->c_str(), 1);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(handed_fd, fds[0]);
  EXPECT_FALSE(worker_ran);
  close(fds[0]);
}

}  // namespace
}  // namespace launcher::ui
