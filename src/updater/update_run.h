// run_update: one update run over a fetched file list (plan, two download
// pools, checks, batch commit) and its result for the update pass.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater/file_list.h"
#include "updater/fs_retry.h"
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

// The warning log item of a run stopped by a lost connection:
// "[UPDATE_SKIPPED] dosya: N, host: H, hata: C, ilerleme: d/n, toplu yerleştirme".
std::string connection_loss_log_item(std::string_view pack_name, std::string_view pack_url,
                                     std::string_view code, std::int64_t packs_done, std::uint64_t planned);

// The pauses of the run's retry schedules; the defaults are the product's.
struct UpdateRunOptions {
  std::chrono::milliseconds retry_base{500};  // download retry waits: min(base × a, 4 × base)
  RetryPolicy fs_retry;                       // staging deletions and commit moves
};
UpdateRunResult run_update(FileListResult file_list, HttpClient& client, std::string_view web_url,
                           const std::filesystem::path& game_dir, ui::ProgressSink& sink,
                           ui::TransferCounters& counters, const std::atomic<bool>& cancel_flag,
                           const UpdateRunOptions& options);

}  // namespace launcher::updater
