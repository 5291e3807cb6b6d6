// The update pass: the worker thread's body. It ties the phases together in a
// fixed order (client, branding refresh, file list beside the self-update
// check, the check's consequences, the game files, the outcome) and reports
// everything through the reporter; it never touches the window.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "branding/appearance.h"
#include "platform/thread.h"
#include "updater_ui/model/image.h"
#include "updater_ui/model/progress.h"

namespace launcher::shell {

struct PassContext {
  std::string web_url;
  std::filesystem::path game_dir;
  std::filesystem::path executable_path;
  std::optional<branding::CachedAppearance> branding;  // absent without a window
  ui::ProgressReporter reporter;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  std::shared_ptr<ui::LogoSlot> logo_slot;
};

// Limits of the pass that tests shorten, and the one seam they use to fail
// the file-list thread.
struct PassSettings {
  std::chrono::milliseconds self_update_deadline{10'000};
  // Ed25519 public keys (hexadecimal) the release record must be signed
  // with; absent: the build's own (none in a build without release keys).
  std::optional<std::vector<std::string>> release_keys;
  // Starts the file-list thread in `scope` with `body`; empty: scope.spawn.
  std::function<Result<std::size_t, int>(platform::ThreadScope& scope, std::function<void()> body)>
      spawn_file_list;
};

// Ends with exactly one reporter.finish().
void run_update_pass(PassContext context);
void run_update_pass(PassContext context, const PassSettings& settings);

}  // namespace launcher::shell
