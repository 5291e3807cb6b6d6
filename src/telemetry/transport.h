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
// exe_dir/Logs/sentry-launcher, else temp/tavrik-sentry-launcher, when writable.
std::optional<std::filesystem::path> choose_queue_dir(const std::filesystem::path& exe_dir,
                                                      const std::filesystem::path& temp_dir);
// Trimmed standard output of `program -productVersion`; empty when it does not start.
std::string query_os_version(const std::filesystem::path& program);

// The configuration of the running process once telemetry has started with a
// usable DSN; null before that and when the DSN was unusable.
const TelemetryConfig* active_config();

struct SendResult {
  bool responded = false;
  std::uint16_t status = 0;
};

struct SendJob {
  std::string url;
  std::string public_key;
  std::string body;
  std::optional<std::filesystem::path> queue_file;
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
