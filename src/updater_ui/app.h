// ProgressApp: the window's application object and its logic step, kept free
// of the GUI toolkit so that it runs (and is tested) without a display.
//
// Owns: the worker start on the first frame, the raise sequence, the
// transfer sampler, the reaction to the pass outcome, and the settlement of
// the WindowResult once the event loop has ended (bounded wait for the
// worker). Relies on: the reporter (progress.h), platform::spawn_thread, and
// a WindowControl through which the toolkit side carries out the commands.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "branding/appearance.h"
#include "platform/thread.h"
#include "shell/pass/update_pass.h"
#include "updater_ui/model/image.h"
#include "updater_ui/model/progress.h"
#include "updater_ui/model/sampler.h"
#include "updater_ui/window.h"

namespace launcher::ui {

// Window commands of the logic step, carried out by the toolkit side.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void set_floating(bool on_top) = 0;
  virtual void focus() = 0;
  virtual void hide() = 0;
  virtual void close() = 0;
};

using WorkerBody = std::function<void(shell::PassContext)>;

// The outcome the window closed with; written at most once.
class ResultSlot {
 public:
  void store(const PassOutcome& outcome);
  std::optional<PassOutcome> get() const;

 private:
  mutable platform::Mutex<std::optional<PassOutcome>> slot_;
};

// The instance-lock descriptor until it is handed out with LaunchGame; the
// descriptor still held when the holder goes away is closed.
class LockHolder {
 public:
  explicit LockHolder(int fd);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  std::optional<int> take();

 private:
  platform::Mutex<std::optional<int>> fd_;
};

struct AppTimings {
  std::chrono::milliseconds settle_deadline{10'000};  // wait for the worker after the loop
  std::chrono::milliseconds settle_poll{50};
};

class ProgressApp {
 public:
  ProgressApp(WorkerArgs args, std::optional<branding::CachedAppearance> appearance,
              ProgressReporter reporter, std::shared_ptr<LogoSlot> logo_slot, WorkerBody worker,
              AppTimings timings = {});
  ~ProgressApp();
  ProgressApp(const ProgressApp&) = delete;
  ProgressApp& operator=(const ProgressApp&) = delete;

  // One frame's logic: worker start and raise sequence, close request,
  // sampler, outcome. `close_requested` is true when the user asked the
  // window to close during this frame. Returns the frame's copy of the state
  // (the one copy the frame draws from); nothing when its lock is broken.
  std::optional<ProgressState> logic_step(std::chrono::steady_clock::time_point now, bool close_requested,
                                          WindowControl& window);

  // After the event loop: LaunchGame (taking the lock descriptor out of
  // `lock`), Restart or Exit; waits for the worker when it must.
  WindowResult settle(LockHolder& lock);

  const ProgressReporter& reporter() const { return reporter_; }
  const std::shared_ptr<LogoSlot>& logo_slot() const { return logo_slot_; }
  const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancel_flag_; }
  bool worker_started() const { return worker_started_; }
  bool hidden() const { return hidden_at_.has_value(); }
  const ResultSlot& result() const { return result_; }

 private:
  void start_worker();

  WorkerArgs worker_args_;
  TransferSampler sampler_;
  std::optional<branding::CachedAppearance> appearance_;
  ProgressReporter reporter_;
  std::optional<std::chrono::steady_clock::time_point> hidden_at_;
  std::shared_ptr<std::atomic<bool>> cancel_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LogoSlot> logo_slot_;
  std::shared_ptr<platform::Mutex<std::optional<platform::JoinHandle>>> worker_handle_ =
      std::make_shared<platform::Mutex<std::optional<platform::JoinHandle>>>();
  ResultSlot result_;
  bool worker_started_ = false;
  int raise_stage_ = 0;
  WorkerBody worker_;
  AppTimings timings_;
};

}  // namespace launcher::ui
