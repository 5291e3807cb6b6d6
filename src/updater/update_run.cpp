// run_update: one update run, start to end (see update_run.h).
//
// Owns the plan, the two queues and the DownloadContext for the length of
// the run; the pool threads borrow them inside one thread scope, so nothing
// outlives the call. No game file changes until every planned pack is
// staged: a run that ends cancelled, with failed packs or with a lost
// connection leaves the installed game exactly as it was and keeps partial
// files and staged packs in "_update" for the next run.
//
// Relies on: build_update_plan (plan.h), the download pools (download.h),
// place_staged_files and remove_dir_with_retry (staging.h, fs_retry.h) for
// the commit, byte_size_text for the status line and telemetry::log_line for
// the connection-loss log item.
//
// Nothing here grows faster than n log n in the number of packs: the commit
// moves files in queue order on this thread and deletes the emptied staging
// folders on a few helper threads meanwhile.
#include "updater/update_run.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/thread.h"
#include "telemetry/telemetry.h"
#include "updater/download.h"
#include "updater/local_errors.h"
#include "updater/no_follow.h"
#include "updater/plan.h"
#include "updater/staging.h"
#include "updater_ui/model/format.h"

namespace launcher::updater {
namespace fs = std::filesystem;

namespace {

void reset_counters(ui::TransferCounters& c) {
  c.bytes_done.store(0);
  c.bytes_transferred.store(0);
  c.bytes_total.store(0);
  c.unpack_done.store(0);
  c.unpack_total.store(0);
  c.packs_done.store(0);
  c.packs_total.store(0);
}

void remove_if_empty(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
}

// The host part of an address: after "://", up to the first "/", "?" or ":".
std::string host_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find_first_of("/?:")));
}

// A pack that neither reached the commit queue nor failed means a worker
// ended without finishing it; it must not pass for staged. Sorted views of
// both lists keep this at n log n in the number of packs.
void add_unfinished(std::vector<std::string>& failures, const std::vector<StagedPack>& staged,
                    const std::vector<PackEntry>& plan) {
  std::vector<std::string_view> staged_dirs;
  staged_dirs.reserve(staged.size());
  for (const StagedPack& s : staged) staged_dirs.emplace_back(s.pack_dir);
  std::sort(staged_dirs.begin(), staged_dirs.end());
  // Every text that starts with a given prefix sorts at or after the prefix
  // itself, before any text that does not; the first candidate decides.
  std::vector<std::string_view> failed(failures.begin(), failures.end());
  std::sort(failed.begin(), failed.end());

  std::vector<std::string> unfinished;
  std::string prefix;
  for (const PackEntry& entry : plan) {
    if (std::binary_search(staged_dirs.begin(), staged_dirs.end(), std::string_view(entry.pack_dir)))
      continue;
    prefix = entry.name;
    prefix += ": ";
    const auto at = std::lower_bound(failed.begin(), failed.end(), std::string_view(prefix));
    if (at != failed.end() && at->starts_with(prefix)) continue;
    unfinished.push_back(prefix + "not processed (the worker ended unexpectedly)");
  }
  for (std::string& u : unfinished) failures.push_back(std::move(u));
}

// Deletes the staging folders of committed packs on a few threads while the
// run's thread goes on moving files: each deletion waits on the file system
// (about a millisecond a folder), not on the processor. Folders are handed
// over in commit order through a list sized for every pack and one atomic
// word (count handed over, plus a closed bit) that the threads wait on.
// finish() (or the destructor) returns once every folder handed over is
// deleted, so the run leaves behind what one thread would have.
class FolderRemoval {
 public:
  FolderRemoval(std::size_t capacity, const RetryPolicy& policy)
      : policy_(policy), dirs_(std::make_unique<const std::string*[]>(capacity)), capacity_(capacity) {
    const std::size_t threads = std::min<std::size_t>(kThreads, capacity);
    for (std::size_t t = 0; t < threads; ++t) {
      if (scope_.spawn([this] { work(); })) ++threads_;
    }
  }
  FolderRemoval(const FolderRemoval&) = delete;
  FolderRemoval& operator=(const FolderRemoval&) = delete;
  ~FolderRemoval() { finish(); }

  // `dir` must stay valid until finish() has returned.
  void add(const std::string& dir) {
    if (threads_ == 0 || added_ == capacity_) {
      remove_dir_with_retry(dir, policy_);  // no helper, or more than announced
      return;
    }
    dirs_[added_++] = &dir;
    state_.fetch_add(1, std::memory_order_release);
    state_.notify_all();
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    state_.fetch_or(kClosed, std::memory_order_release);
    state_.notify_all();
    scope_.join_all();
  }

 private:
  static constexpr std::size_t kThreads = 8;
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;

  void work() {
    for (;;) {
      const std::size_t i = next_.fetch_add(1);
      std::uint64_t s = state_.load(std::memory_order_acquire);
      while ((s & ~kClosed) <= i) {
        if ((s & kClosed) != 0) return;  // nothing more will come
        state_.wait(s, std::memory_order_acquire);
        s = state_.load(std::memory_order_acquire);
      }
      remove_dir_with_retry(*dirs_[i], policy_);
    }
  }

  RetryPolicy policy_;
  std::unique_ptr<const std::string*[]>
      dirs_;  // slot i written by the run's thread before it publishes i + 1
  std::size_t capacity_ = 0;
  std::size_t added_ = 0;
  std::atomic<std::uint64_t> state_{0};
  std::atomic<std::size_t> next_{0};
  std::size_t threads_ = 0;
  bool finished_ = false;
  platform::ThreadScope scope_;  // last: joined before the members above go
};

}  // namespace

std::string connection_loss_log_item(std::string_view pack_name, std::string_view pack_url,
                                     std::string_view code, std::int64_t packs_done, std::uint64_t planned) {
  return detail::concat("[UPDATE_SKIPPED] dosya: ", pack_name, ", host: ", host_of(pack_url),
                        ", hata: ", code, ", ilerleme: ", packs_done, "/", planned, ", toplu yerleştirme");
}

UpdateRunResult run_update(FileListResult file_list, HttpClient& client, std::string_view web_url,
                           const fs::path& game_dir, ui::ProgressSink& sink, ui::TransferCounters& counters,
                           const std::atomic<bool>& cancel_flag) {
  return run_update(std::move(file_list), client, web_url, game_dir, sink, counters, cancel_flag,
                    UpdateRunOptions{});
}

UpdateRunResult run_update(FileListResult file_list, HttpClient& client, std::string_view /*web_url*/,
                           const fs::path& game_dir, ui::ProgressSink& sink, ui::TransferCounters& counters,
                           const std::atomic<bool>& cancel_flag, const UpdateRunOptions& options) {
  using detail::concat;
  const fs::path staging = game_dir / "_update";

  reset_counters(counters);
  // The staging folder is the launcher's own: a link in its place (or in
  // place of "_old") would lead every tidy-up out of the game folder, so it
  // is removed as a link and a real folder made when needed.
  drop_link(staging);
  clear_files_no_follow(staging / "_old");
  sink.report_status("Dosya listesi alınıyor...");

  if (!file_list) {
    const UpdateError& e = file_list.error();
    if (e.is_transient())
      return UpdateRunResult::skipped(concat("Güncelleme sunucusuna ulaşılamadı (", e.message(), ")"));
    return UpdateRunResult::skipped(concat("Sunucudan dosya listesi alınamadı (", e.message(), ")"));
  }
  std::vector<PackEntry> entries = std::move(*file_list);
  if (entries.empty()) return UpdateRunResult::skipped("Sunucudan boş dosya listesi geldi");

  const std::size_t listed = entries.size();
  sink.report_status(concat(listed, " dosya kontrol ediliyor..."));
  // What grows with the number of packs is kept to what the workers use:
  // the plan is made from the list's own records, and each planned entry's
  // local path goes once the check has read it.
  std::vector<PackEntry> plan =
      build_update_plan(std::move(entries), game_dir, staging, sink, counters, PlanOptions{options.fs_retry});
  for (PackEntry& e : plan) std::string().swap(e.local_path);

  if (plan.empty()) {
    remove_if_empty(staging);
    sink.report_counts(listed, listed);
    sink.report_status("Tüm dosyalar güncel!");
    return UpdateRunResult::completed();
  }

  // Nothing is fetched that the disk cannot hold: the player learns it now,
  // with both figures, rather than after the downloads.
  if (std::optional<std::string> shortfall = free_space_shortfall(game_dir, space_needed(plan))) {
    sink.report_status(*shortfall);
    sink.report_error("NO_DISK_SPACE", *shortfall);
    return UpdateRunResult::failed();
  }

  const std::uint64_t planned = plan.size();
  sink.report_status(
      concat(planned, " dosya indiriliyor... (", ui::byte_size_text(counters.bytes_total.load()), ")"));
  sink.report_counts(static_cast<std::uint64_t>(counters.packs_done.load()), planned);

  DownloadContext ctx(client, game_dir, staging, counters, sink, cancel_flag, planned,
                      DownloadTimings{options.retry_base, options.fs_retry});

  if (auto q = ctx.commit_queue.lock()) (*q)->reserve(plan.size());
  const PackQueues queues = split_queues(plan);

  {
    platform::ThreadScope scope;
    auto run_small = [&] { run_download_pool(queues.small, 6, ctx); };
    auto run_large = [&] { run_download_pool(queues.large, 3, ctx); };
    if (!scope.spawn(run_small)) run_small();
    if (!scope.spawn(run_large)) run_large();
  }
  // Workers report their counts as they finish, and two reports can reach
  // the sink in the other order; the count the player is left with is this.
  sink.report_counts(static_cast<std::uint64_t>(counters.packs_done.load()), planned);

  if (cancel_flag.load()) {
    sink.report_status("İşlem iptal edildi.");
    return UpdateRunResult::cancelled();
  }

  // Read only now that every worker has ended. A broken slot (a worker
  // crashed holding it) cannot be trusted: the run fails rather than commit.
  std::vector<StagedPack> staged;
  std::vector<std::string> failures;
  std::optional<ConnectionLoss> loss;
  bool broken = false;
  if (auto q = ctx.commit_queue.lock()) {
    staged = std::move(**q);
  } else {
    broken = true;
  }
  if (auto f = ctx.failures.lock()) {
    failures = std::move(**f);
  } else {
    broken = true;
  }
  if (auto l = ctx.connection_loss.lock()) {
    loss = std::move(**l);
  } else {
    broken = true;
  }
  if (!loss || broken) add_unfinished(failures, staged, plan);

  if (!failures.empty()) {
    const std::int64_t done = counters.packs_done.load();
    sink.report_status(concat("Güncelleme tamamlandı! Başarılı: ", done, ", Başarısız: ", failures.size()));
    std::string detail = "Failed files:\n";
    for (std::size_t i = 0; i < failures.size() && i < 10; ++i) {
      if (i > 0) detail += "\n";
      detail += failures[i];
    }
    sink.report_error("DOWNLOAD_PARTIAL_FAIL", detail);
    return UpdateRunResult::failed();
  }

  if (loss) {
    const Transient* t = loss->error.transient();
    telemetry::log_line(
        connection_loss_log_item(loss->name, loss->url, t != nullptr ? t->code : std::string(),
                                 counters.packs_done.load(), planned),
        "warning");
    return UpdateRunResult::skipped(concat("Güncelleme sırasında sunucu bağlantısı koptu (",
                                           loss->error.message(),
                                           "), güncelleme bir sonraki açılışta kaldığı yerden devam edecek"));
  }

  sink.report_status("Dosyalar yerleştiriliyor...");
  {
    FolderRemoval removal(staged.size(), options.fs_retry);
    for (const StagedPack& pack : staged) {
      auto placed = place_staged_files(game_dir, pack, options.fs_retry);
      if (!placed) {
        removal.finish();  // the packs committed before it leave no folder behind
        sink.report_status(concat("Dosyalar yerleştirilemedi: ", placed.error()));
        sink.report_error("COMMIT_FAILED", placed.error());
        return UpdateRunResult::failed();
      }
      removal.add(pack.pack_dir);
    }
  }
  remove_if_empty(staging);
  sink.report_status(concat("Güncelleme başarıyla tamamlandı! (", planned, " dosya)"));
  return UpdateRunResult::completed();
}

}  // namespace launcher::updater
