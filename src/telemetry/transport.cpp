// Delivery to the Sentry service and the offline queue. Every failure here is
// silent by design: the only trace of an undelivered event is its queue file.
#include "telemetry/transport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <thread>

#include "platform/os.h"
#include "platform/text.h"
#include "telemetry/context.h"
#include "telemetry/events.h"
#include "telemetry/scrub.h"
#include "updater/http/http_client.h"

namespace launcher::telemetry {
namespace fs = std::filesystem;
namespace {

// Turns a DSN into service URLs, posts event bodies there and keeps one file per undelivered event
// for a later replay. dispatch_event writes and locks the queue file before it sends, and the file
// is deleted once service_took accepts the answer. send_queued_events goes through such a folder
// oldest first, and the flock held by a QueueClaim keeps it off files still being sent. Threads
// started for non-fatal events and envelopes are collected in ctx.pending, which flush_on_exit
// empties and waits on for a limited time.
constexpr std::string_view kQueueSuffix = ".event.json";

// The suffix test also leaves out ".write-test" and the ".<id>.tmp" files, so neither listing nor
// pruning touches a body still being written.
bool is_queue_file(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  return name.ends_with(kQueueSuffix);
}

// The rest of an open file as text; nothing when reading fails or the bytes
// are not valid UTF-8 (such a file cannot be read as text and is skipped).
std::optional<std::string> read_text_fd(int fd) {
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  // Checked on the whole text, since a multi-byte character may be split between two 8192-byte
  // reads.
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// write may take only part of the data: if 4096 of 10000 bytes go out, the next round offers the
// remaining 5904. A result of 0 counts as failure, so the loop cannot spin without progress.
bool write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Only an interrupting signal causes a retry. With LOCK_NB a lock held elsewhere ends the loop at
// once and gives a non-zero result.
int lock_fd(int fd, int how) {
  int rc = 0;
  do {
    rc = ::flock(fd, how);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The shared temporary folder's queue: created 0700; an existing one must be
// a real folder of this account (a folder planted by someone else, or a link,
// is not used) and is made private if it was not.
bool make_private_dir(const fs::path& dir) {
  std::error_code ec;
  // The error is not examined here: if the parent is still missing, the mkdir below fails and the
  // folder is refused.
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // 077 selects the group and other bits: mode 0755 leaves 055 and is tightened to 0700, while
  // 0700 leaves 0 and needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

bool write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closed before the result is read, because buffered bytes may reach the disk only now and a
  // failure then sets the fail state.
  out.close();
  return !out.fail();
}

// A thread that cannot be started is not reported to the caller; an event that was queued still
// has its file for a later replay.
void start_sender(TelemetryContext& ctx, std::function<void()> body) {
  auto started = platform::spawn_thread(std::string("telemetry-send"), std::move(body));
  if (started) register_send_thread(ctx, std::move(*started));
}

}  // namespace

std::optional<DsnParts> parse_dsn(std::string_view dsn) {
  dsn = platform::trim_ascii_space(dsn);
  if (dsn.empty()) return std::nullopt;
  const auto scheme_end = dsn.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view rest = dsn.substr(scheme_end + 3);
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view host_path = rest.substr(at + 1);
  // The last slash separates the project, so "key@host/a/42" gives host "host/a" and project "42".
  // A trailing slash leaves the project empty, and the DSN is refused below.
  const auto slash = host_path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  DsnParts parts{std::string(dsn.substr(0, scheme_end)), std::string(rest.substr(0, at)),
                 std::string(host_path.substr(0, slash)), std::string(host_path.substr(slash + 1))};
  if (parts.public_key.empty() || parts.host.empty() || parts.project_id.empty()) return std::nullopt;
  return parts;
}

std::optional<TelemetryConfig> config_from_dsn(std::string_view dsn, std::string_view tenant_slug) {
  const auto parts = parse_dsn(dsn);
  if (!parts) return std::nullopt;
  TelemetryConfig cfg;
  // A path prefix kept in host lands before "/api/": host "host/a" with project "42" gives
  // "host/a/api/42" after the scheme.
  const std::string base = parts->scheme + "://" + parts->host + "/api/" + parts->project_id;
  cfg.store_url = base + "/store/";
  cfg.envelope_url = base + "/envelope/";
  cfg.public_key = parts->public_key;
  cfg.tenant_slug = std::string(tenant_slug);
  return cfg;
}

bool probe_writable(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
  const fs::path probe = dir / ".write-test";
  if (!write_text(probe, {})) return false;
  // The probe must really have been deleted: remove returns false for a file that has already
  // vanished, and the folder is then not used.
  return fs::remove(probe, ec) && !ec;
}

std::optional<fs::path> choose_queue_dir(const fs::path& exe_dir, const fs::path& temp_dir,
                                         std::string_view tenant_slug) {
  const fs::path first = exe_dir / "Logs" / "sentry-launcher";
  if (probe_writable(first)) return first;
  const fs::path second = temp_dir / ("tavrik-sentry-launcher-" + std::string(tenant_slug));
  // The order matters: probe_writable creates missing folders with default permissions and writes
  // into them, so owner and mode have to be settled first.
  if (make_private_dir(second) && probe_writable(second)) return second;
  return std::nullopt;
}

std::string query_os_version(const fs::path& program, std::chrono::milliseconds time_limit) {
  const platform::ProcessOutput out = platform::run_process(program, {"-productVersion"}, time_limit);
  if (!out.started || out.timed_out) return {};
  return std::string(platform::trim_ascii_space(sanitize_utf8(out.standard_output)));
}

std::string sentry_auth_header(std::string_view public_key) {
  return "Sentry sentry_version=7, sentry_client=tavrik-launcher-" + std::string(kRuntimeName) +
         "/1.0, sentry_key=" + std::string(public_key);
}

SendResult post_to_sentry(const std::string& url, std::string_view content_type, std::string_view public_key,
                          const std::string& body, std::chrono::milliseconds deadline) {
  updater::HttpClientOptions options;
  options.connect_timeout = deadline;
  options.read_timeout = deadline;
  options.max_redirects = 0;  // an event body goes to the configured service only
  options.resolver = std::make_shared<updater::TimedResolver>(deadline);
  updater::HttpClient client(std::move(options));
  updater::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", std::string(content_type)},
                     {"X-Sentry-Auth", sentry_auth_header(public_key)}};
  request.body = body;
  request.deadline = deadline;
  auto sent = client.send(request);
  SendResult result;
  if (sent) {
    result.responded = true;
    result.status = static_cast<std::uint16_t>(sent->status());
  } else if (sent.error().status) {
    // An error that carries an HTTP status is still an answer from the service. Without a status
    // or a redirect, responded stays false and the event remains queued.
    result.responded = true;
    result.status = static_cast<std::uint16_t>(*sent.error().status);
  } else if (sent.error().kind == updater::TransportKind::TooManyRedirects) {
    // A redirect is an answer too; the client does not follow it here and
    // keeps no code for it, so it counts as a plain 3xx.
    result.responded = true;
    result.status = 300;
  }
  return result;  // the response body is not read
}

bool service_took(const SendResult& result) {
  // 200 and 400 both settle an event, since a refused body would be refused again. 429, 503 or no
  // answer at all keep it for another try.
  return result.responded && result.status <= 499 && result.status != 429;
}

// Closing the descriptor is what ends the flock, so the claim has to live until the post is over.
QueueClaim::~QueueClaim() {
  if (fd_ >= 0) ::close(fd_);
}

void QueueClaim::remove() {
  std::error_code ec;
  fs::remove(path_, ec);
}

std::shared_ptr<QueueClaim> write_queue_file(const fs::path& dir, std::string_view body) {
  const std::string id = new_event_id();
  const fs::path final_path = dir / (id + std::string(kQueueSuffix));
  const fs::path tmp_path = dir / ("." + id + ".tmp");  // not a queue name: never listed
  // O_EXCL fails on an existing name instead of overwriting it. O_CLOEXEC keeps the descriptor out
  // of programs the launcher starts, which would otherwise go on holding the lock.
  const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // A fresh file nobody else knows: the lock is granted at once, and it
  // travels with the file through the rename.
  std::error_code ec;
  if (lock_fd(fd, LOCK_EX) == 0 && write_all_fd(fd, body)) {
    fs::rename(tmp_path, final_path, ec);
    // The claim owns fd from here on; only the failure path below closes it by hand.
    if (!ec) return std::make_shared<QueueClaim>(fd, final_path);
  }
  fs::remove(tmp_path, ec);
  ::close(fd);
  return nullptr;
}

std::optional<std::pair<std::shared_ptr<QueueClaim>, std::string>> claim_queue_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // Built before the lock is tried, so each early return below closes fd through the destructor.
  auto claim = std::make_shared<QueueClaim>(fd, file);
  // An flock belongs to the open file, not to the process, so a file being sent by another thread
  // of this same process is refused too.
  if (lock_fd(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;  // being sent right now
  struct stat st {};
  // Unlinked: its sender was done with it between the listing and the lock.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return std::nullopt;
  std::optional<std::string> text = read_text_fd(fd);
  if (!text) return std::nullopt;
  return std::make_pair(std::move(claim), std::move(*text));
}

void send_event_job(const SendJob& job, std::chrono::milliseconds deadline) {
  const SendResult result = post_to_sentry(job.url, "application/json", job.public_key, job.body, deadline);
  if (!service_took(result)) return;
  // Removal goes through the claim while its lock is held. dispatch_event sets queue_file only
  // together with a claim, so the other branch serves a job that has just a path.
  if (job.claim) {
    job.claim->remove();
  } else if (job.queue_file) {
    std::error_code ec;
    fs::remove(*job.queue_file, ec);
  }
}

std::vector<fs::path> list_queue_files(const fs::path& dir) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  // increment(ec): a failing directory read ends the listing instead of throwing.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    if (!is_queue_file(entry)) continue;
    std::error_code time_ec;
    fs::file_time_type when = entry.last_write_time(time_ec);
    // The epoch sorts before ordinary times, so such a file is among the first to be replayed and
    // the first to be pruned.
    if (time_ec) when = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    found.emplace_back(when, entry.path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& [when, path] : found) out.push_back(std::move(path));
  return out;
}

void prune_queue(const fs::path& dir, std::size_t keep) {
  const std::vector<fs::path> files = list_queue_files(dir);
  if (files.size() <= keep) return;
  // The check above keeps this unsigned subtraction from wrapping. With 53 files and keep 50,
  // indexes 0 to 2, the oldest, are deleted.
  for (std::size_t i = 0; i < files.size() - keep; ++i) {
    std::error_code ec;
    fs::remove(files[i], ec);
  }
}

void dispatch_event(TelemetryContext& ctx, std::string body, bool fatal) {
  if (!ctx.enabled() || !scrubbing_ready()) return;
  const TelemetryConfig& cfg = ctx.config();
  SendJob job{cfg.store_url, cfg.public_key, std::move(body), std::nullopt, nullptr};
  if (cfg.queue_dir) {
    // A failure to queue is ignored: the event is still sent.
    job.claim = write_queue_file(*cfg.queue_dir, job.body);
    if (job.claim) job.queue_file = job.claim->path();
    // Runs after the write so that the new file is counted as well.
    prune_queue(*cfg.queue_dir);
  }
  const auto deadline = ctx.timings().request_deadline;
  if (fatal) {
    // Sent on the calling thread, because the process may end before a new thread gets to run.
    send_event_job(job, deadline);
    return;
  }
  // The job carries the claim, so the file stays locked while the thread works. std::function
  // needs a copyable callable, which is why the non-copyable QueueClaim is held by shared_ptr;
  // keep holds the context alive.
  start_sender(ctx, [job = std::move(job), deadline, keep = ctx.shared_from_this()]() {
    send_event_job(job, deadline);
  });
}

// Envelopes have no queue file and their result is dropped, so one that fails to arrive is lost.
void send_envelope(TelemetryContext& ctx, std::string body) {
  if (!ctx.enabled() || !scrubbing_ready()) return;
  start_sender(ctx, [body = std::move(body), keep = ctx.shared_from_this()]() {
    const TelemetryConfig& cfg = keep->config();
    (void)post_to_sentry(cfg.envelope_url, "application/x-sentry-envelope", cfg.public_key, body,
                         keep->timings().request_deadline);
  });
}

void send_queued_events(TelemetryContext& ctx, const fs::path& queue_dir) {
  if (!ctx.enabled()) return;
  std::error_code ec;
  if (!fs::is_directory(queue_dir, ec)) return;
  const TelemetryConfig& cfg = ctx.config();
  for (const fs::path& file : list_queue_files(queue_dir)) {
    // Skipped: unreadable, gone, or being sent by a live dispatch right now.
    auto claimed = claim_queue_file(file);
    if (!claimed) continue;
    const SendResult result = post_to_sentry(cfg.store_url, "application/json", cfg.public_key,
                                             claimed->second, ctx.timings().request_deadline);
    // Stopping at the first failure limits the wait when the service is unreachable: with a 2000
    // ms deadline, 20 files tried in turn could take 40 seconds.
    if (!service_took(result)) return;  // this one and the rest wait for the next start
    claimed->first->remove();
  }
}

void register_send_thread(TelemetryContext& ctx, platform::JoinHandle handle) {
  auto pending = ctx.pending.lock();
  if (!pending) {
    handle.detach();
    return;
  }
  auto& list = **pending;
  for (auto& h : list) {
    // Joining a finished thread does not wait, and the erase below relies on a joined handle no
    // longer being valid. This keeps the list from growing with every event sent.
    if (h.is_finished()) h.join();
  }
  std::erase_if(list, [](const platform::JoinHandle& h) { return !h.valid(); });
  list.push_back(std::move(handle));
}

void flush_on_exit(TelemetryContext& ctx) {
  if (!ctx.enabled()) return;
  // One deadline covers all threads together: with 500 ms, a first thread that takes 400 leaves
  // 100 for the rest.
  const auto deadline = std::chrono::steady_clock::now() + ctx.timings().flush_deadline;
  std::vector<platform::JoinHandle> handles;
  // The handles are swapped out and the lock ends with this statement, so register_send_thread is
  // not blocked during the wait.
  if (auto pending = ctx.pending.lock()) handles.swap(**pending);
  for (auto& h : handles) {
    while (!h.is_finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Detached whether finished or not, so exit never waits in a join; an event cut off here still
    // has its queue file if one was written.
    h.detach();
  }
}

}  // namespace launcher::telemetry
