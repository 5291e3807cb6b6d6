// The download pools, the worker loop and the resumable download protocol
// (see download.h).
//
// A pack belongs to one worker: only it writes the pack's pack_size,
// expected_download and partial file. Everything shared goes through the
// context: atomics for the counters, one Mutex<T> per collection, each held
// for a single push or check-and-store. Retry waits are slept in slices of
// at most 50 ms so a cancel takes effect quickly. A worker that meets a
// signed pack keeps two PackDigests (each with a hashing thread) for the
// rest of its queue, and unpacks each signed pack after downloading the
// next; they are joined when the worker ends.
#include "updater/download.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "platform/text.h"
#include "shell/config/build_config.h"
#include "updater/file_ptr.h"
#include "updater/local_errors.h"

namespace launcher::updater {
namespace fs = std::filesystem;

namespace {

using platform::kSpaceTabCrLf;
using platform::trim_ascii;

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Length of the partial file; a missing file counts as 0.
std::uint64_t part_length(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (!fs::is_regular_file(st)) return 0;
  const std::uintmax_t n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// A length as a counter value: the counters are signed, a hostile length
// of 2^63 or more stops at the largest one.
std::int64_t counter_value(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
}

void add_saturating(std::atomic<std::int64_t>& counter, std::int64_t delta) {
  std::int64_t current = counter.load();
  for (;;) {
    std::int64_t next = 0;
    if (__builtin_add_overflow(current, delta, &next)) next = delta > 0 ? INT64_MAX : INT64_MIN;
    if (counter.compare_exchange_weak(current, next)) return;
  }
}

void add_signed(std::atomic<std::int64_t>& counter, std::uint64_t n) {
  counter.fetch_add(static_cast<std::int64_t>(n));
}
void sub_signed(std::atomic<std::int64_t>& counter, std::uint64_t n) {
  counter.fetch_sub(static_cast<std::int64_t>(n));
}

// Sleeps `total` in slices of at most 50 ms; false when stop was requested.
bool pause_unless_stopped(const CancelToken& cancel, std::chrono::milliseconds total) {
  const auto until = std::chrono::steady_clock::now() + total;
  while (!cancel.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
  }
  return false;
}

// Outcome of one attempt: complete, a range answer that did not fit, or an error.
struct NotDone {};
using Attempt = std::variant<Ok, NotDone, UpdateError>;

// What an error answer said about the next attempt.
struct RetryHint {
  bool paced = false;                              // 408 or 429: the server asks the client to slow down
  std::optional<std::chrono::milliseconds> after;  // its "Retry-After"
};

// Step 6 of the protocol: the announced length becomes the pack's size.
void adopt_length(DownloadContext& ctx, PackEntry& entry, std::uint64_t length) {
  if (length != entry.expected_download) {
    add_saturating(ctx.counters.bytes_total, counter_value(length) - counter_value(entry.expected_download));
    entry.expected_download = length;
  }
  entry.pack_size = length;
}

Attempt attempt_download(DownloadContext& ctx, PackEntry& entry, std::uint64_t p, std::vector<char>& buf,
                         PackDigest* digest, RetryHint& hint) {
  const CancelToken& cancel = ctx.cancel;
  Request req;
  req.url = entry.url;
  req.headers.emplace_back("User-Agent", std::string(config::kDownloadUserAgent));
  if (p > 0) req.headers.emplace_back("Range", detail::concat("bytes=", p, "-"));
  req.cancelled = [&cancel] { return cancel.stop_requested(); };

  auto sent = ctx.client.send(req);
  if (!sent) {
    const HttpFailure& f = sent.error();
    if (f.status && *f.status == 416) {
      const ContentRange cr = read_content_range(f.header("Content-Range"));
      if (p > 0 && cr.total && *cr.total == p) {
        adopt_length(ctx, entry, p);
        return Ok{};
      }
      reset_part(ctx, entry);
      return NotDone{};
    }
    if (cancel.stop_requested()) return UpdateError(Cancelled{});
    if (f.status) {
      hint.paced = *f.status == 408 || *f.status == 429;
      if (auto value = f.header("Retry-After")) hint.after = retry_after_delay(*value);
    }
    return classify_http_error(f);
  }
  Response& resp = *sent;

  std::optional<std::uint64_t> expected;
  if (resp.status() == 206) {
    const ContentRange cr = read_content_range(resp.header("Content-Range"));
    const bool fits = p > 0 && cr.start && *cr.start == p && cr.total &&
                      (entry.pack_size == 0 || entry.pack_size == *cr.total);
    if (!fits) {
      reset_part(ctx, entry);
      return NotDone{};
    }
    expected = *cr.total;
  } else {
    if (p > 0) {
      // The server ignored the range: start over from this answer.
      reset_part(ctx, entry);
      p = 0;
    }
    if (auto cl = resp.header("Content-Length")) expected = parse_decimal(trim_ascii(*cl, kSpaceTabCrLf));
  }
  if (expected) adopt_length(ctx, entry, *expected);
  // Never write past the announced length. Without one, whatever arrives is
  // kept (extraction judges it), up to a bound only an endless body reaches.
  std::optional<std::uint64_t> limit = expected;
  if (!limit && entry.pack_size > 0) limit = unannounced_body_bound(entry.pack_size);

  {
    std::error_code ec;
    fs::create_directories(ctx.staging_dir, ec);
    if (ec) return write_error(ec, ctx.staging_dir);
  }
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(entry.part_path, ec))) return file_error(IoError::from_errno(ELOOP));
  std::FILE* raw = std::fopen(entry.part_path.c_str(), p == 0 ? "wb" : "ab");
  if (raw == nullptr) return write_error(errno, entry.part_path);
  FilePtr out(raw);
  std::setvbuf(raw, nullptr, _IONBF, 0);
  // The digest covers what the part already holds, then every appended byte.
  if (digest != nullptr && !digest->follow(entry.part_path, p)) return file_error(IoError::from_errno(EIO));

  for (;;) {
    if (cancel.stop_requested()) return UpdateError(Cancelled{});
    if (limit && p >= *limit) break;  // anything beyond the announced length is dropped
    auto n = resp.read(buf.data(), buf.size());
    if (!n) {
      if (cancel.stop_requested()) return UpdateError(Cancelled{});
      const ClassifiedIo c = classify_io_error(n.error());
      return UpdateError(Transient{c.message, c.code, c.timed_out});
    }
    std::size_t len = *n;
    if (len == 0) break;
    add_signed(ctx.counters.bytes_transferred, len);
    if (limit) len = static_cast<std::size_t>(std::min<std::uint64_t>(len, *limit - p));
    if (std::fwrite(buf.data(), 1, len, raw) != len) return write_error(errno, entry.part_path);
    p += len;
    if (digest != nullptr) digest->grown(p);
    entry.downloaded.fetch_add(len);
    add_signed(ctx.counters.bytes_done, len);
  }
  if (std::fclose(out.release()) != 0) return write_error(errno, entry.part_path);
  if (!expected || p == *expected) return Ok{};
  return UpdateError(Transient{detail::concat("İndirme eksik kaldı (", p, "/", *expected, " bayt)"),
                               "HttpIOException(ResponseEnded)", false});
}

void record_failure(DownloadContext& ctx, const PackEntry& entry, const UpdateError& e) {
  if (e.is_cancelled()) return;
  if (e.is_permanent()) {
    if (auto list = ctx.failures.lock()) (*list)->push_back(detail::concat(entry.name, ": ", e.message()));
    ctx.sink.report_error(detail::concat("DOWNLOAD_FAILED_", entry.name), e.message());
    return;
  }
  if (auto slot = ctx.connection_loss.lock()) {
    if (!**slot) **slot = ConnectionLoss{e, entry.name, entry.url};
  }
  ctx.cancel.request_stop();
}

void record_staged(DownloadContext& ctx, StagedPack pack) {
  if (auto queue = ctx.commit_queue.lock()) (*queue)->push_back(std::move(pack));
  const std::int64_t done = ctx.counters.packs_done.fetch_add(1) + 1;
  ctx.sink.report_counts(static_cast<std::uint64_t>(done), ctx.pack_count);
}

// A worker's signed packs go one behind: a pack just downloaded is checked
// and unpacked after the worker has downloaded its next signed pack (or met
// the end of its queue), so the digest has that download's time to hash the
// last bytes instead of the worker waiting for them. Two digests, each
// with its hashing thread, serve the pack being downloaded and the one
// waiting; their threads end with the worker.
struct WorkerDigests {
  std::unique_ptr<PackDigest> digests[2];
  PackEntry* waiting = nullptr;  // downloaded, not yet checked and unpacked
  PackDigest* waiting_digest = nullptr;

  // The digest not serving the waiting pack, made on first use.
  PackDigest& free_digest() {
    std::unique_ptr<PackDigest>& d =
        waiting_digest != nullptr && digests[0].get() == waiting_digest ? digests[1] : digests[0];
    if (!d) d = std::make_unique<PackDigest>();
    return *d;
  }
};

// Steps 7 to 10 of the worker loop for a downloaded pack: the digest check
// (signed packs), the extraction, and the one fresh download a damaged or
// mismatching pack is answered with.
void unpack_downloaded(DownloadContext& ctx, PackEntry& entry, PackDigest* digest) {
  bool fresh_download_left = true;
  for (;;) {
    const CancelToken& cancel = ctx.cancel;
    auto checked = check_pack_digest(entry, digest, [&cancel] { return cancel.stop_requested(); });
    // The digest is done with this part: its descriptor must not keep the
    // space of a part that extraction deletes.
    if (digest != nullptr) digest->restart();
    auto staged = checked ? extract_pack(ctx, entry, entry.pack_sha256 ? &*entry.pack_sha256 : nullptr)
                          : Result<StagedPack, UpdateError>(err(std::move(checked).error()));
    if (staged) {
      record_staged(ctx, std::move(*staged));
      return;
    }
    if (is_local_write_error(staged.error())) {
      // Full disk, read-only volume, no permission or quota: the pack itself
      // is fine. Its partial file stays for the next run; what was unpacked
      // goes, so the space it took is free again.
      remove_dir_with_retry(entry.pack_dir, ctx.timings.fs_retry);
      record_failure(ctx, entry, staged.error());
      return;
    }
    if (!staged.error().is_permanent() || !fresh_download_left) {
      record_failure(ctx, entry, staged.error());
      return;
    }
    // One complete fresh download answers a damaged or mismatching pack.
    remove_dir_with_retry(entry.pack_dir, ctx.timings.fs_retry);
    reset_part(ctx, entry);
    sub_signed(ctx.counters.unpack_done, entry.extracted.exchange(0));
    fresh_download_left = false;
    if (auto d = download_pack(ctx, entry, digest); !d) {
      record_failure(ctx, entry, d.error());
      return;
    }
    if (ctx.cancel.stop_requested()) return;
  }
}

// Unpacks the waiting signed pack, if any. After a stop it stays as it is:
// its complete partial file is unpacked by the next run without a request.
void unpack_waiting(DownloadContext& ctx, WorkerDigests& digests) {
  PackEntry* entry = std::exchange(digests.waiting, nullptr);
  PackDigest* digest = std::exchange(digests.waiting_digest, nullptr);
  if (entry != nullptr && !ctx.cancel.stop_requested()) unpack_downloaded(ctx, *entry, digest);
}

// Steps 3 to 10 of the worker loop for one pack; a signed pack is left
// waiting in `digests` once downloaded.
void process_pack(DownloadContext& ctx, PackEntry& entry, WorkerDigests& digests) {
  if (entry.staged_complete) {
    // A signed pack's staging counts only with the digest of a verified download.
    if (std::optional<StagedPack> reused = reuse_staged_pack(entry)) {
      // A run stopped between writing the marker and deleting the partial
      // file leaves the latter behind; it is of no further use.
      remove_file_with_retry(entry.part_path, ctx.timings.fs_retry);
      record_staged(ctx, std::move(*reused));
      return;
    }
    sub_signed(ctx.counters.bytes_done, entry.downloaded.exchange(0));
    sub_signed(ctx.counters.unpack_done, entry.extracted.exchange(0));
    remove_dir_with_retry(entry.pack_dir, ctx.timings.fs_retry);
  }
  ctx.sink.report_status(detail::concat("İndiriliyor: ", entry.name));
  PackDigest* digest = nullptr;
  if (entry.pack_sha256) {
    digest = &digests.free_digest();
    digest->restart();
  }
  if (auto d = download_pack(ctx, entry, digest); !d) {
    record_failure(ctx, entry, d.error());
    return;
  }
  if (ctx.cancel.stop_requested()) return;
  if (digest == nullptr) {
    unpack_downloaded(ctx, entry, nullptr);
    return;
  }
  // The digest hashes the part's last bytes (or, for a part that was
  // complete before any request, all of it) while the next pack downloads.
  std::error_code ec;
  if (const std::uintmax_t size = fs::file_size(entry.part_path, ec);
      !ec && digest->follow(entry.part_path, size))
    digest->part_complete();
  // The previous signed pack's digest has had this download's time to end.
  unpack_waiting(ctx, digests);
  digests.waiting = &entry;
  digests.waiting_digest = digest;
}

}  // namespace

std::uint64_t unannounced_body_bound(std::uint64_t listed_size) {
  const std::uint64_t extra = std::max<std::uint64_t>(
      listed_size > UINT64_MAX / 3 ? UINT64_MAX : listed_size * 3, kUnannouncedBodyFloor);
  return listed_size > UINT64_MAX - extra ? UINT64_MAX : listed_size + extra;
}

std::chrono::milliseconds retry_pause(int attempt, std::chrono::milliseconds base) {
  return std::min(base * attempt, base * 4);
}

ContentRange read_content_range(std::optional<std::string_view> header) {
  ContentRange out;
  if (!header) return out;
  std::string_view v = trim_ascii(*header, kSpaceTabCrLf);
  if (v.substr(0, 5) == "bytes") v.remove_prefix(5);
  const std::size_t slash = v.find('/');
  if (slash == std::string_view::npos) return out;
  const std::string_view total = trim_ascii(v.substr(slash + 1), kSpaceTabCrLf);
  if (total != "*") out.total = parse_decimal(total);
  std::string_view range = trim_ascii(v.substr(0, slash), kSpaceTabCrLf);
  const std::size_t dash = range.find('-');
  const std::string_view start = trim_ascii(range.substr(0, dash), kSpaceTabCrLf);
  if (start != "*") out.start = parse_decimal(start);
  return out;
}

void reset_part(DownloadContext& ctx, PackEntry& entry) {
  remove_file_with_retry(entry.part_path, ctx.timings.fs_retry);
  sub_signed(ctx.counters.bytes_done, entry.downloaded.exchange(0));
}

Result<void, UpdateError> download_pack(DownloadContext& ctx, PackEntry& entry, PackDigest* digest) {
  std::vector<char> buf(kCopyBufferSize);
  int a = 1;
  int no_progress = 0;
  for (;;) {
    if (ctx.cancel.stop_requested()) return err(UpdateError(Cancelled{}));
    std::uint64_t p = part_length(entry.part_path);
    const std::uint64_t start_length = p;
    if (entry.pack_size > 0) {
      if (p == entry.pack_size) return Ok{};
      if (p > entry.pack_size) {
        reset_part(ctx, entry);
        p = 0;
      }
    }

    RetryHint hint;
    Attempt r = attempt_download(ctx, entry, p, buf, digest, hint);
    if (std::holds_alternative<Ok>(r)) return Ok{};
    if (std::holds_alternative<NotDone>(r)) {
      if (a < kMaxRequestsPerDownload) {
        ++a;
        continue;
      }
      return err(UpdateError(
          Permanent{detail::concat(entry.name, " indirilemedi (sunucu beklenmeyen aralık döndürdü)")}));
    }
    UpdateError e = std::get<UpdateError>(std::move(r));
    if (!e.is_transient() || a >= kMaxRequestsPerDownload) return err(std::move(e));
    if (part_length(entry.part_path) > start_length) {
      no_progress = 0;
    } else if (!hint.paced && ++no_progress > 1) {
      // Two attempts in a row brought nothing. A server that only asks the
      // client to slow down has not lost the connection: it just uses up
      // attempts.
      return err(std::move(e));
    }
    std::chrono::milliseconds pause = retry_pause(a, ctx.timings.retry_base);
    if (hint.after) pause = std::max(pause, std::min(*hint.after, ctx.timings.longest_retry_after));
    pause_unless_stopped(ctx.cancel, pause);
    ++a;
  }
}

PackQueues split_queues(std::vector<PackEntry>& plan) {
  PackQueues q;
  for (PackEntry& entry : plan)
    (entry.expected_download < kLargePackSize ? q.small : q.large).push_back(&entry);
  std::stable_sort(q.small.begin(), q.small.end(), [](const PackEntry* a, const PackEntry* b) {
    return a->expected_download < b->expected_download;
  });
  std::stable_sort(q.large.begin(), q.large.end(), [](const PackEntry* a, const PackEntry* b) {
    return a->expected_download > b->expected_download;
  });
  return q;
}

void run_download_pool(const std::vector<PackEntry*>& queue, std::size_t max_workers, DownloadContext& ctx) {
  std::atomic<std::size_t> next{0};
  auto worker = [&queue, &ctx, &next] {
    WorkerDigests digests;  // their threads end with the worker
    for (;;) {
      if (ctx.cancel.stop_requested()) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= queue.size()) break;
      process_pack(ctx, *queue[i], digests);
    }
    unpack_waiting(ctx, digests);
  };
  const std::size_t n = std::min(queue.size(), max_workers);
  std::size_t started = 0;
  {
    platform::ThreadScope scope;
    for (std::size_t w = 0; w < n; ++w) {
      if (scope.spawn(worker)) ++started;
    }
    // Without a single worker thread the pool still does its work, here.
    if (started == 0 && n > 0) worker();
  }
}

}  // namespace launcher::updater
