// run_progress_window: the real window with the real update pass; when no
// window can be opened the fatal error is recorded and the pass runs without
// one. Everything else lives in window_loop.cpp and app.cpp.
#include "updater_ui/window.h"

#include "shell/error_log.h"
#include "shell/pass/update_pass.h"
#include "updater_ui/window_loop.h"
#include "updater_ui/windowless.h"

namespace launcher::ui {

WindowResult run_progress_window(WorkerArgs args, int lock_fd) {
  WindowSettings settings;
  settings.worker = [](shell::PassContext context) { shell::run_update_pass(std::move(context)); };
  settings.on_open_failure = [](WorkerArgs worker_args, int fd, std::string error) {
    shell::write_fatal_error("Güncelleme penceresi açılamadı: " + error);
    return run_without_window(std::move(worker_args), fd);
  };
  return run_window(std::move(args), lock_fd, std::move(settings));
}

}  // namespace launcher::ui
