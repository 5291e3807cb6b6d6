// Measures the progress window: process CPU use while idle (10 frames a
// second) and while nine threads report as fast as download workers do, the
// full frame time (logic step, main view, GL render) with 100 history
// entries, and the main view alone on an offscreen toolkit context.
// macOS marks its OpenGL headers deprecated; this program uses them on purpose.
#define GL_SILENCE_DEPRECATION
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "support/xvfb.h"
#include "updater_ui/fonts.h"
#include "updater_ui/view.h"
#include "updater_ui/window_loop.h"

namespace ui = launcher::ui;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Adds user and system time of the whole process, so the work of all its threads counts. With 2 s
// + 300000 us of user time and 1 s + 400000 us of system time it returns 3.7.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU use is a percentage of one core, so several busy threads can push it above 100. The frame
// times are in milliseconds, in the order the frames were drawn.
struct Stats {
  double cpu_percent = 0;
  double frames_per_second = 0;
  std::vector<double> frame_ms;
};

void print_frames(const char* what, std::vector<double> ms) {
  // An empty list would make the mean divide by zero and back() undefined. The p99 index is
  // rounded down: 600 frames give index 594, leaving five slower ones above it, while with 100
  // frames or fewer it is the last element, so p99 equals the maximum.
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  std::printf("  %s: %zu frames, mean %.2f ms, p99 %.2f ms, max %.2f ms\n", what, ms.size(),
              sum / static_cast<double>(ms.size()), ms[ms.size() * 99 / 100], ms.back());
}

// Nine download-like reporters: status, counters and fraction every 1 ms.
void report_until_cancelled(launcher::shell::PassContext& ctx, int reporters) {
  launcher::platform::ThreadScope scope;
  for (int i = 0; i < reporters; ++i) {
    (void)scope.spawn([&ctx, i] {
      auto& counters = ctx.reporter.counters();
      counters.packs_total = 9;
      // 16 GiB is more than a run can use up. Each thread adds 16384 bytes at most 1000 times a
      // second, so nine add at most about 147 MB/s and would need nearly two minutes to reach the
      // total.
      counters.bytes_total = 1LL << 34;
      const std::string status = "İndiriliyor: pack" + std::to_string(i) + ".zip";
      while (!ctx.cancel_flag->load()) {
        ctx.reporter.report_status(status);
        counters.bytes_done += 16384;
        counters.bytes_transferred += 16384;
        ctx.reporter.report_fraction(0.5f);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
}

// The reporters alone, without a window (repaint requests go nowhere).
double reporters_alone_cpu_percent(int reporters, Clock::duration measure) {
  launcher::shell::PassContext ctx{"",
                                   {},
                                   {},
                                   std::nullopt,
                                   ui::ProgressReporter(ui::ProgressState{}, {}),
                                   std::make_shared<std::atomic<bool>>(false),
                                   nullptr};
  // Both clocks are read before any thread starts and again after the block below, so starting and
  // stopping the threads is counted as well.
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  {
    launcher::platform::ThreadScope scope;
    (void)scope.spawn([&] {
      // This timer is started before the reporters because their loops end only when the flag is
      // set.
      std::this_thread::sleep_for(measure);
      ctx.cancel_flag->store(true);
    });
    report_until_cancelled(ctx, reporters);
  }
  // CPU seconds over wall seconds: 0.6 s of CPU in a 3 s run gives 20 %.
  return 100.0 * (cpu_seconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs the real window for `measure` after a 1 s warm-up.
Stats run_scenario(int reporters, Clock::duration measure) {
  ui::WindowSettings settings;
  settings.timings.settle_deadline = 2s;
  settings.worker = [reporters](launcher::shell::PassContext ctx) {
    // With zero reporters this call starts no threads, and the loop after it keeps the worker
    // alive until cancellation, which is what the idle run measures.
    report_until_cancelled(ctx, reporters);
    while (!ctx.cancel_flag->load()) std::this_thread::sleep_for(5ms);
  };
  Stats stats;
  std::optional<Clock::time_point> start;
  double cpu_start = 0;
  int frames_at_start = 0;
  const Clock::time_point opened = Clock::now();
  // The callback writes to this function's locals by reference, so it must not run after
  // run_window has returned.
  settings.after_frame = [&](ui::FrameProbe& probe) {
    const auto now = Clock::now();
    // The warm-up counts from before run_window is called, so opening the window uses part of that
    // second. The frame that ends the warm-up sets the baselines and is itself the first one
    // recorded.
    if (!start && now - opened >= 1s) {
      start = now;
      cpu_start = cpu_seconds();
      frames_at_start = probe.frame_index();
    }
    if (!start) return;
    glFinish();  // the software renderer rasterises on flush: count it in the frame
    stats.frame_ms.push_back(
        std::chrono::duration<double, std::milli>(now - probe.frame_started_at()).count());
    // If another frame gets here before the window has closed, the figures are computed again over
    // the longer interval.
    if (now - *start >= measure) {
      const double wall = std::chrono::duration<double>(now - *start).count();
      stats.cpu_percent = 100.0 * (cpu_seconds() - cpu_start) / wall;
      stats.frames_per_second = (probe.frame_index() - frames_at_start) / wall;
      probe.request_user_close();
    }
  };
  ui::run_window(
      ui::WorkerArgs{
          "https://example.invalid", std::filesystem::temp_directory_path() / "bench-window-none", {}},
      -1, settings);
  return stats;
}

// draw_main_view alone: offscreen toolkit context, 100 history entries.
std::vector<double> offscreen_view_times(int frames) {
  ImGui::CreateContext();
  ui::FontSet fonts;
  fonts.load(*ImGui::GetIO().Fonts);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // No renderer backend is attached to build the font atlas, and NewFrame needs it built. Asking
  // for the pixels does that; the pixels themselves are not used.
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  ImGui::GetIO().DisplaySize = ImVec2(600, 640);
  ImGui::GetStyle().ItemSpacing = ImVec2(8, 6);
  ui::ProgressState state;
  for (int i = 0; i < 100; ++i) {
    // The text is long enough to wrap, so line breaking is part of the measured cost, and i % 6
    // cycles through the kind values 0 to 5.
    state.history.push_back({"İndiriliyor: pack" + std::to_string(i) +
                                 ".zip — uzun bir satır, kartın genişliğini aşıp bir sonraki satıra kayar",
                             static_cast<ui::HistoryKind>(i % 6)});
  }
  state.bytes_line = "1,5 MB / 5,0 MB  ·  512 KB/sn  ·  ~7 sn kaldı";
  const ui::UiContext ctx{&fonts};
  std::vector<double> ms;
  const auto started = Clock::now();
  for (int i = 0; i < frames; ++i) {
    // No platform backend sets the time step here, and the toolkit requires a positive one.
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    const auto t0 = Clock::now();
    ImGui::NewFrame();
    ui::draw_main_view(ctx, &state, std::nullopt, started);
    // Render only builds the draw lists. Nothing is sent to GL, so the time covers layout and
    // vertex generation alone.
    ImGui::Render();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ImGui::DestroyContext();
  return ms;
}

}  // namespace

int main() {
  // Declared first so that the display exists before the first window opens and goes away only
  // when main returns.
  launcher::test::XvfbServer xvfb;
  if (!xvfb.running()) {
    std::fprintf(stderr, "Xvfb unavailable: %s\n", xvfb.error().c_str());
    return 1;
  }
  std::printf("window benchmark (Xvfb %s, Mesa software GL)\n", xvfb.display().c_str());
  const Stats idle = run_scenario(0, 4s);
  std::printf("idle: CPU %.1f %% of one core, %.1f frames/s\n", idle.cpu_percent, idle.frames_per_second);
  print_frames("frame time (logic + view + GL render, finished)", idle.frame_ms);
  const Stats busy = run_scenario(9, 4s);
  std::printf("nine reporting threads: CPU %.1f %% of one core, %.1f frames/s\n", busy.cpu_percent,
              busy.frames_per_second);
  print_frames("frame time with 100 history entries (logic + view + GL render, finished)", busy.frame_ms);
  // Subtracting this from the busy figure above estimates what the window itself costs: 50 % with
  // it and 20 % without would leave about 30 %.
  std::printf("nine reporting threads without a window: CPU %.1f %% of one core\n",
              reporters_alone_cpu_percent(9, 3s));
  print_frames("draw_main_view alone, 100 history entries (offscreen)", offscreen_view_times(600));
  return 0;
}
