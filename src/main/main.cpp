// The launcher's entry point: prepares the process (crash hook, telemetry,
// working directory), takes the single-instance lock, hands the main thread
// to the progress window for the whole update pass, and then carries out
// what the pass decided: enter the game client, start the freshly installed
// launcher, or simply end. The arguments are never inspected; argv[1..] only
// travels on to a restarted launcher.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/os.h"
#include "platform/thread.h"
#include "self_update/install.h"
#include "shell/config/build_config.h"
#include "shell/crash_log.h"
#include "shell/dialogs.h"
#include "shell/error_log.h"
#include "shell/game_launch.h"
#include "shell/instance_lock.h"
#include "telemetry/telemetry.h"
#include "updater_ui/window.h"

namespace {

namespace fs = std::filesystem;
using namespace launcher;

void start_queue_replay() {
  if (!telemetry::telemetry_enabled()) return;
  const auto queue_dir = telemetry::telemetry_queue_dir();
  if (!queue_dir) return;
  auto replay =
      platform::spawn_thread(std::nullopt, [dir = *queue_dir] { telemetry::send_queued_events(dir); });
  if (replay) telemetry::register_send_thread(std::move(*replay));
}

int run(int argc, char** argv) {
  shell::install_crash_hook();
  telemetry::init_telemetry(config::kBuildTenantSlug);
  start_queue_replay();

  if (const auto dir = platform::executable_dir()) {
    std::error_code ec;
    fs::current_path(*dir, ec);
  }

  const auto lock_dir = platform::executable_dir();
  const auto lock = shell::acquire_instance_lock(lock_dir ? *lock_dir : fs::path("."));
  switch (lock.kind) {
    case shell::InstanceLockResult::Kind::Locked:
      break;
    case shell::InstanceLockResult::Kind::AlreadyRunning:
      shell::show_message("İstemci zaten çalışıyor!", "Uyarı", shell::kDialogWarning);
      return 0;
    case shell::InstanceLockResult::Kind::LockFailed:
      shell::write_fatal_error(shell::lock_failure_text(lock.error));
      // "error.log" cannot land in a folder that refuses writes: without a
      // word the user would see nothing happen at all.
      if (shell::is_unwritable_folder_error(lock.error)) {
        shell::show_message(shell::unwritable_folder_text(lock_dir ? *lock_dir : fs::current_path()), "Hata",
                            shell::kDialogCritical);
      }
      telemetry::flush_telemetry_on_exit();
      return 0;
  }

  const auto dir = platform::executable_dir();
  const fs::path game_dir = dir ? *dir : fs::path(".");
  const auto path = platform::executable_path();
  const fs::path executable_path = path ? *path : fs::path();

  const config::TenantInfo& tenant = config::find_tenant(config::kBuildTenantSlug);
  const ui::WindowResult result = ui::run_progress_window(
      ui::WorkerArgs{std::string(tenant.web_url), game_dir, executable_path}, lock.lock_fd);

  switch (result.kind) {
    case ui::WindowResult::Kind::LaunchGame:
      shell::launch_game(result.lock_fd, game_dir);
      break;
    case ui::WindowResult::Kind::Restart: {
      std::vector<std::string> forwarded;
      for (int i = 1; i < argc; ++i) forwarded.emplace_back(argv[i]);
      // A failure has been shown to the user already.
      static_cast<void>(
          self_update::restart_after_self_update(result.backup_path, executable_path, forwarded));
      break;
    }
    case ui::WindowResult::Kind::Exit:
      break;
  }

  telemetry::flush_telemetry_on_exit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return launcher::platform::run_main_guarded([argc, argv] { return run(argc, argv); });
}
