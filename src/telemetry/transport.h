// Sentry transport and the offline queue: the configuration built from the
// DSN, one-shot POSTs, the queue files of undelivered events, their replay
// and the sender threads the exit flush waits for.
//
// Owns nothing process-wide itself: every operation works on a
// TelemetryContext (context.h), the process's own or a test's. Relies on the
// updater's HttpClient (a new client per request) and on platform threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace launcher::telemetry {

class TelemetryContext;

// The lower-case name of the implementation's runtime, as events and the
// client identifier give it.
inline constexpr std::string_view kRuntimeName = "cpp";
inline constexpr std::chrono::milliseconds kRequestDeadline{2000};
inline constexpr std::chrono::milliseconds kFlushDeadline{500};
inline constexpr std::size_t kQueueLimit = 50;
// The version query may not hold up start-up longer than this.
inline constexpr std::chrono::milliseconds kVersionQueryLimit{2000};

struct TelemetryConfig {
  std::string store_url;
  std::string envelope_url;
  std::string public_key;
  std::string tenant_slug;
  std::string os_version;
  std::optional<std::filesystem::path> queue_dir;
};

struct DsnParts {
  std::string scheme;
  std::string public_key;
  std::string host;
  std::string project_id;
};
// "scheme://key@host/project"; nothing when the DSN cannot be used.
std::optional<DsnParts> parse_dsn(std::string_view dsn);
// Store and envelope URLs, key and slug from the DSN (no queue, no version).
std::optional<TelemetryConfig> config_from_dsn(std::string_view dsn, std::string_view tenant_slug);

// Creates the folder, writes and deletes ".write-test" inside it.
bool probe_writable(const std::filesystem::path& dir);
// exe_dir/Logs/sentry-launcher, else temp/tavrik-sentry-launcher-<slug>, when
// writable. The temporary folder may be shared by every account ("/tmp"), so
// that one is created 0700 and taken only when it is a folder of this
// account that nobody else can enter.
std::optional<std::filesystem::path> choose_queue_dir(const std::filesystem::path& exe_dir,
                                                      const std::filesystem::path& temp_dir,
                                                      std::string_view tenant_slug);
// Trimmed standard output of `program -productVersion`; empty when it does
// not start or does not end within the time limit.
std::string query_os_version(const std::filesystem::path& program,
                             std::chrono::milliseconds time_limit = kVersionQueryLimit);

// The configuration of the running process once telemetry has started with a
// usable DSN; null before that and when the DSN was unusable.
const TelemetryConfig* active_config();

struct SendResult {
  bool responded = false;
  std::uint16_t status = 0;
};

// A queue file that this process is sending. Its open descriptor holds an
// exclusive flock on the file for as long as the send lasts, so no replay
// (this process's or another launcher's) posts the same event meanwhile.
class QueueClaim {
 public:
  QueueClaim(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~QueueClaim();
  QueueClaim(const QueueClaim&) = delete;
  QueueClaim& operator=(const QueueClaim&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Deletes the file while the lock is still held: a replay that opened it
  // meanwhile finds it unlinked once it gets the lock, and leaves it.
  void remove();

 private:
  int fd_;
  std::filesystem::path path_;
};

// Writes `body` under a temporary name (mode 0600), locks it, and renames it
// to a new "<id>.event.json": a reader never sees a partial body. Nothing
// when any step failed.
std::shared_ptr<QueueClaim> write_queue_file(const std::filesystem::path& dir, std::string_view body);
// The queue file locked for sending and its text; nothing when another
// sender holds it, it is gone, or it cannot be read as text.
std::optional<std::pair<std::shared_ptr<QueueClaim>, std::string>> claim_queue_file(
    const std::filesystem::path& file);

struct SendJob {
  std::string url;
  std::string public_key;
  std::string body;
  std::optional<std::filesystem::path> queue_file;
  std::shared_ptr<QueueClaim> claim;  // holds queue_file while it is sent
};

std::string sentry_auth_header(std::string_view public_key);
SendResult post_to_sentry(const std::string& url, std::string_view content_type, std::string_view public_key,
                          const std::string& body, std::chrono::milliseconds deadline = kRequestDeadline);
// True when the service took the event for good (it must not be sent again).
bool service_took(const SendResult& result);
void send_event_job(const SendJob& job, std::chrono::milliseconds deadline = kRequestDeadline);

// Queue files (names ending in ".event.json") oldest first; an unreadable
// modification time counts as the epoch.
std::vector<std::filesystem::path> list_queue_files(const std::filesystem::path& dir);
// Deletes the oldest queue files beyond `keep`.
void prune_queue(const std::filesystem::path& dir, std::size_t keep = kQueueLimit);

void dispatch_event(TelemetryContext& ctx, std::string body, bool fatal);
void send_envelope(TelemetryContext& ctx, std::string body);
void send_queued_events(TelemetryContext& ctx, const std::filesystem::path& queue_dir);
void register_send_thread(TelemetryContext& ctx, platform::JoinHandle handle);
void flush_on_exit(TelemetryContext& ctx);

}  // namespace launcher::telemetry
