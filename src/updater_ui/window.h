// The window start: opens the progress window on the main thread, starts the
// update pass on the first frame, and returns what main is to do. When no
// window can be opened the pass runs without one (run_without_window).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace launcher::ui {

struct WindowResult {
  enum class Kind { LaunchGame, Restart, Exit };
  Kind kind = Kind::Exit;
  int lock_fd = -1;         // LaunchGame: the still-open instance lock
  std::string backup_path;  // Restart
};

struct WorkerArgs {
  std::string web_url;
  std::filesystem::path game_dir;
  std::filesystem::path executable_path;
};

// Takes ownership of lock_fd (-1: none): it comes back inside LaunchGame or
// is closed.
WindowResult run_progress_window(WorkerArgs args, int lock_fd);

}  // namespace launcher::ui
