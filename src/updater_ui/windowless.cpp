// The update pass without a window: the worker starts at once with a
// reporter whose repaint requests go nowhere, and the calling thread polls
// the outcome every 100 ms. Owns the instance-lock descriptor until it is
// handed back inside LaunchGame; on every other result it is closed here.
#include "updater_ui/windowless.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/thread.h"
#include "shell/instance_lock.h"
#include "shell/pass/update_pass.h"
#include "updater_ui/model/image.h"
#include "updater_ui/model/progress.h"

namespace launcher::ui {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// After the outcome is known the worker only unwinds; give it this long.
constexpr auto kWorkerEndWait = std::chrono::seconds(10);

void wait_for_end(platform::JoinHandle& worker) {
  const auto deadline = std::chrono::steady_clock::now() + kWorkerEndWait;
  while (!worker.is_finished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (worker.is_finished()) {
    static_cast<void>(worker.join());
  } else {
    worker.detach();
  }
}

WindowResult exit_result() { return WindowResult{WindowResult::Kind::Exit, -1, {}}; }

}  // namespace

WindowResult run_without_window(WorkerArgs args, int lock_fd) {
  shell::InstanceLockFd lock(lock_fd);
  ProgressReporter reporter(
      ProgressState::from_appearance(std::nullopt, std::nullopt, std::nullopt, std::nullopt), RepaintFn{},
      std::chrono::steady_clock::now());

  shell::PassContext context{std::move(args.web_url),
                             std::move(args.game_dir),
                             std::move(args.executable_path),
                             std::nullopt,
                             reporter,
                             std::make_shared<std::atomic<bool>>(false),
                             std::make_shared<LogoSlot>()};
  auto worker = platform::spawn_thread(
      std::nullopt, [context = std::move(context)]() mutable { shell::run_update_pass(std::move(context)); });
  if (!worker) return exit_result();

  for (;;) {
    // Looked at before the state: a worker that hands over its outcome and
    // ends between the two reads must not turn that outcome into Exit.
    const bool worker_gone = worker->is_finished();
    const auto state = reporter.snapshot();
    if (!state) return exit_result();
    const PassOutcome& outcome = state->outcome;
    switch (outcome.kind) {
      case PassOutcome::Kind::Pending:
        if (worker_gone) return exit_result();
        break;
      case PassOutcome::Kind::LaunchGame:
        wait_for_end(*worker);
        if (lock.get() < 0) return exit_result();
        return WindowResult{WindowResult::Kind::LaunchGame, lock.release(), {}};
      case PassOutcome::Kind::Restart:
        wait_for_end(*worker);
        return WindowResult{WindowResult::Kind::Restart, -1, outcome.backup_path};
      case PassOutcome::Kind::Exit:
      case PassOutcome::Kind::Failed:
        wait_for_end(*worker);
        return exit_result();
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace launcher::ui
