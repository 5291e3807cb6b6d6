// ProgressApp: logic step and result settlement; see app.h.
#include "updater_ui/app.h"

#include <thread>

#include "shell/instance_lock.h"

namespace launcher::ui {

// Runs the window's per-frame logic and settles how the window ended. The first logic_step starts
// the worker, and each step copies the reporter's state, which also carries the worker's outcome
// back. A final outcome goes into the result slot, where the first one stored wins, and closes the
// window. settle belongs after the last frame: it turns the slot and the lock descriptor into the
// WindowResult. The shared cancel flag is how both methods ask the worker to stop.
void ResultSlot::store(const PassOutcome& outcome) {
  if (auto guard = slot_.lock()) {
    if (!(*guard)->has_value()) **guard = outcome;
  }
}

std::optional<PassOutcome> ResultSlot::get() const {
  auto guard = slot_.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

// A negative descriptor is held as empty, so the destructor has nothing to close.
LockHolder::LockHolder(int fd) : fd_(fd >= 0 ? std::optional<int>(fd) : std::nullopt) {}

LockHolder::~LockHolder() {
  if (auto fd = take()) shell::close_lock_fd(*fd);
}

// Reads and empties the holder under one lock, so a descriptor goes to a single caller and the
// destructor cannot close it after that.
std::optional<int> LockHolder::take() {
  auto guard = fd_.lock();
  if (!guard) return std::nullopt;
  std::optional<int> fd = **guard;
  (*guard)->reset();
  return fd;
}

ProgressApp::ProgressApp(WorkerArgs args, std::optional<branding::CachedAppearance> appearance,
                         ProgressReporter reporter, std::shared_ptr<LogoSlot> logo_slot, WorkerBody worker,
                         AppTimings timings)
    : worker_args_(std::move(args)),
      appearance_(std::move(appearance)),
      reporter_(std::move(reporter)),
      logo_slot_(std::move(logo_slot)),
      worker_(std::move(worker)),
      timings_(timings) {}

ProgressApp::~ProgressApp() = default;

void ProgressApp::start_worker() {
  shell::PassContext context{worker_args_.web_url,
                             worker_args_.game_dir,
                             worker_args_.executable_path,
                             std::move(appearance_),
                             reporter_,
                             cancel_flag_,
                             logo_slot_};
  // A moved-from optional still has a value; the reset makes it empty.
  appearance_.reset();
  // The worker is unnamed: its crashes report "Unnamed".
  auto handle = platform::spawn_thread(std::nullopt, [body = worker_, ctx = std::move(context)]() mutable {
    // Calling an empty std::function would throw.
    if (body) body(std::move(ctx));
  });
  // A worker that cannot be started is not reported: the window keeps its
  // initial state until the user closes it.
  if (!handle) return;
  if (auto guard = worker_handle_->lock()) **guard = std::move(*handle);
}

std::optional<ProgressState> ProgressApp::logic_step(std::chrono::steady_clock::time_point now,
                                                     bool close_requested, WindowControl& window) {
  if (!worker_started_) {
    worker_started_ = true;
    start_worker();
    window.set_floating(true);
    window.focus();
    raise_stage_ = 1;
  } else if (raise_stage_ == 1) {
    // On top for one frame only: enough to raise the window without pinning it above others.
    window.set_floating(false);
    raise_stage_ = 2;
  }

  // The window is not closed here; that waits for an outcome.
  if (close_requested) cancel_flag_->store(true);

  if (auto sample = sampler_.sample(now, reporter_.counters())) {
    reporter_.apply_sample(sample->fraction, std::move(sample->bytes_line));
  }

  auto snapshot = reporter_.snapshot();
  if (!snapshot) return std::nullopt;  // broken state lock: nothing this frame
  // Refers into snapshot, so it must not be used after the move at the end.
  const PassOutcome& outcome = snapshot->outcome;
  switch (outcome.kind) {
    case PassOutcome::Kind::Pending:
    case PassOutcome::Kind::Failed:
      break;
    case PassOutcome::Kind::LaunchGame:
      // Later frames may still see LaunchGame; hidden_at_ keeps this block to one run.
      if (!hidden_at_) {
        reporter_.freeze_elapsed();
        window.hide();
        hidden_at_ = now;
        result_.store(outcome);
        window.close();
      }
      break;
    case PassOutcome::Kind::Restart:
    case PassOutcome::Kind::Exit:
      result_.store(outcome);
      window.close();
      break;
  }
  return std::move(*snapshot);
}

WindowResult ProgressApp::settle(LockHolder& lock) {
  const auto stored = result_.get();
  if (stored && stored->kind == PassOutcome::Kind::LaunchGame) {
    // Returns without cancelling or joining the worker. With no descriptor left, control falls
    // through to the wait below.
    if (auto fd = lock.take()) return WindowResult{WindowResult::Kind::LaunchGame, *fd, {}};
  }

  cancel_flag_->store(true);
  if (worker_started_) {
    std::optional<platform::JoinHandle> handle;
    // Moved out so that the wait does not hold the lock.
    if (auto guard = worker_handle_->lock()) handle = std::move(**guard);
    if (handle && handle->valid()) {
      // With the defaults, 10,000 ms in 50 ms sleeps, this is at most about 200 polls.
      const auto deadline = std::chrono::steady_clock::now() + timings_.settle_deadline;
      while (!handle->is_finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(timings_.settle_poll);
      }
      // A worker past the deadline is left running (the handle detaches).
      if (handle->is_finished()) handle->join();
    }
  }

  if (stored && stored->kind == PassOutcome::Kind::Restart) {
    return WindowResult{WindowResult::Kind::Restart, -1, stored->backup_path};
  }
  // The worker may have reported Restart after the last frame or during the wait, so the state is
  // read again.
  if (auto snapshot = reporter_.snapshot();
      snapshot && snapshot->outcome.kind == PassOutcome::Kind::Restart) {
    return WindowResult{WindowResult::Kind::Restart, -1, snapshot->outcome.backup_path};
  }
  return WindowResult{};
}

}  // namespace launcher::ui
