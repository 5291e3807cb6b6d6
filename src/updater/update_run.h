// run_update: one update run over a fetched file list (plan, two download
// pools, checks, batch commit) and its result for the update pass.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater/file_list.h"
#include "updater/http/http_client.h"
#include "updater_ui/model/progress.h"

namespace launcher::updater {

struct UpdateRunResult {
  enum class Kind { Completed, Skipped, Failed, Cancelled };
  Kind kind = Kind::Completed;
  std::string reason;  // Skipped only

  static UpdateRunResult completed() { return {Kind::Completed, {}}; }
  static UpdateRunResult skipped(std::string r) { return {Kind::Skipped, std::move(r)}; }
  static UpdateRunResult failed() { return {Kind::Failed, {}}; }
  static UpdateRunResult cancelled() { return {Kind::Cancelled, {}}; }
};

UpdateRunResult run_update(FileListResult file_list, HttpClient& client, std::string_view web_url,
                           const std::filesystem::path& game_dir, ui::ProgressSink& sink,
                           ui::TransferCounters& counters, const std::atomic<bool>& cancel_flag);

}  // namespace launcher::updater
