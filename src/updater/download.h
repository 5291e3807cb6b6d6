// Pack downloads: the worker pools, the per-pack worker loop (reuse, download,
// extraction, hand-over to the commit) and the resumable download protocol.
//
// Owns: DownloadContext (shared by every worker of both pools of one run),
// the CancelToken, the partial-file protocol ("<stem>.zip.part" in
// "_update", its length is the resume offset) and the retry schedule.
// Relies on: HttpClient (one shared client), staging.h for extraction and
// reuse, fs_retry.h for deletions, the ProgressSink and TransferCounters.
//
// Accounting kept here: bytes_done always equals the sum of the packs'
// `downloaded`; reset_part takes back exactly what a pack had counted;
// bytes_transferred only grows; a hostile length saturates bytes_total
// instead of wrapping it. A body never makes the partial file longer than
// the length the server announced (without one, unannounced_body_bound of
// the listed pack size). Answers 408 and 429 are retried like 5xx, without
// counting as attempts that brought nothing, and a "Retry-After" lengthens
// the pause before the next attempt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/thread.h"
#include "updater/fs_retry.h"
#include "updater/http/error.h"
#include "updater/http/http_client.h"
#include "updater/pack_digest.h"
#include "updater/pack_entry.h"
#include "updater/staging.h"
#include "updater_ui/model/progress.h"

namespace launcher::updater {

// The update pass's cancel flag (set from outside) and the run's own stop
// flag (set by a worker that lost the connection; never cleared).
class CancelToken {
 public:
  explicit CancelToken(const std::atomic<bool>& cancel_flag) : cancel_(&cancel_flag) {}
  bool stop_requested() const { return cancel_->load() || stop_.load(); }
  bool cancelled() const { return cancel_->load(); }
  void request_stop() { stop_.store(true); }

 private:
  const std::atomic<bool>* cancel_;
  std::atomic<bool> stop_{false};
};

// The first connection failure that stopped the run.
struct ConnectionLoss {
  UpdateError error;
  std::string name;
  std::string url;
};

// Pauses of the retry schedules. The defaults are the product's; tests
// shorten them.
struct DownloadTimings {
  std::chrono::milliseconds retry_base{500};  // waits min(base × a, 4 × base)
  RetryPolicy fs_retry;                       // staging deletions
  // A "Retry-After" longer than the schedule's pause lengthens it, up to this.
  std::chrono::milliseconds longest_retry_after{10'000};
};

struct DownloadContext {
  DownloadContext(HttpClient& http, std::filesystem::path game, std::filesystem::path staging,
                  ui::TransferCounters& transfer, ui::ProgressSink& progress,
                  const std::atomic<bool>& cancel_flag, std::uint64_t packs, DownloadTimings pauses = {})
      : client(http),
        game_dir(std::move(game)),
        staging_dir(std::move(staging)),
        counters(transfer),
        sink(progress),
        cancel(cancel_flag),
        pack_count(packs),
        timings(pauses) {}
  DownloadContext(const DownloadContext&) = delete;
  DownloadContext& operator=(const DownloadContext&) = delete;

  HttpClient& client;
  std::filesystem::path game_dir;
  std::filesystem::path staging_dir;
  ui::TransferCounters& counters;
  ui::ProgressSink& sink;
  CancelToken cancel;
  std::uint64_t pack_count = 0;
  DownloadTimings timings;

  platform::Mutex<std::vector<StagedPack>> commit_queue;
  platform::Mutex<std::vector<std::string>> failures;  // "{name}: {message}"
  platform::Mutex<std::optional<ConnectionLoss>> connection_loss;
};

inline constexpr std::size_t kCopyBufferSize = 262'144;

// The most a body without an announced length may write: four times the
// listed pack size, and at least 1 MiB more than it. A list whose size is a
// little off still gets the whole pack; an endless body stops here.
inline constexpr std::uint64_t kUnannouncedBodyFloor = 1'048'576;
std::uint64_t unannounced_body_bound(std::uint64_t listed_size);
inline constexpr int kMaxRequestsPerDownload = 6;

// The pause after failed attempt `attempt` (1-based): min(base × a, 4 × base),
// i.e. 500, 1000, 1500, 2000, 2000 ms with the default base.
std::chrono::milliseconds retry_pause(int attempt,
                                      std::chrono::milliseconds base = std::chrono::milliseconds(500));

// Start and total of a "Content-Range" value ("bytes 1000-4999/5000");
// each absent when "*" or not a decimal number. The end is not read.
struct ContentRange {
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> total;
};
ContentRange read_content_range(std::optional<std::string_view> header);

// Deletes the partial file and takes the pack's `downloaded` back out of
// bytes_done in one atomic step.
void reset_part(DownloadContext& ctx, PackEntry& entry);

// Brings entry.part_path to the complete pack (at most six requests).
// `digest`, when given, follows every byte written to the part.
Result<void, UpdateError> download_pack(DownloadContext& ctx, PackEntry& entry, PackDigest* digest = nullptr);

// The plan split, keeping its order, at 2,097,152 bytes of expected_download:
// the small queue sorted ascending, the large one descending (both stable).
inline constexpr std::uint64_t kLargePackSize = 2'097'152;
struct PackQueues {
  std::vector<PackEntry*> small;
  std::vector<PackEntry*> large;
};
PackQueues split_queues(std::vector<PackEntry>& plan);

// Runs min(queue size, max_workers) workers over `queue` (processing order)
// and returns when all have ended. The entries must outlive the call.
void run_download_pool(const std::vector<PackEntry*>& queue, std::size_t max_workers, DownloadContext& ctx);

}  // namespace launcher::updater
