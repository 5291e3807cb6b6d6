// The process's telemetry: init_telemetry builds the one TelemetryContext
// under a once-guard (absent also when the scrubbing patterns do not
// compile), publishes it, chains the telemetry crash hook in front of the
// current one, and only then runs the version query (bounded in time); the
// public entry points forward to it.
//
// The context is deliberately never freed: detached sender threads and a
// crash on any thread may still use it while the process ends.
#include "telemetry/telemetry.h"

#include <atomic>
#include <mutex>

#include "platform/os.h"
#include "shell/config/build_config.h"
#include "telemetry/context.h"
#include "telemetry/events.h"
#include "telemetry/scrub.h"
#include "telemetry/transport.h"

namespace launcher::telemetry {
namespace {

std::once_flag g_init_once;
std::atomic<TelemetryContext*> g_context{nullptr};

TelemetryContext* enabled_context() {
  TelemetryContext* ctx = g_context.load(std::memory_order_acquire);
  return ctx != nullptr && ctx->enabled() ? ctx : nullptr;
}

void install_crash_hook() {
  // Start-up is single-threaded here, so reading and replacing the hook in two
  // steps cannot lose another installer's hook.
  platform::CrashHook previous = platform::current_crash_hook();
  platform::set_crash_hook([previous](const platform::CrashInfo& info) {
    if (TelemetryContext* ctx = enabled_context()) capture_crash(*ctx, info);
    if (previous) previous(info);
  });
}

}  // namespace

std::shared_ptr<TelemetryContext> TelemetryContext::create(std::optional<TelemetryConfig> config,
                                                           TelemetryTimings timings) {
  return std::shared_ptr<TelemetryContext>(new TelemetryContext(std::move(config), timings));
}

std::string TelemetryContext::os_version() const {
  if (auto set = os_version_.lock(); set && **set) return ***set;
  return config_ ? config_->os_version : std::string();
}

void TelemetryContext::set_os_version(std::string version) {
  if (auto set = os_version_.lock()) **set = std::move(version);
}

TelemetryContext* process_context() { return g_context.load(std::memory_order_acquire); }

const TelemetryConfig* active_config() {
  TelemetryContext* ctx = enabled_context();
  return ctx != nullptr ? &ctx->config() : nullptr;
}

void init_telemetry_with(const TelemetryInit& init) {
  std::call_once(g_init_once, [&init]() {
    std::optional<TelemetryConfig> cfg = config_from_dsn(init.dsn, init.tenant_slug);
    // Texts that cannot be scrubbed are not sent at all.
    if (cfg && !scrubbing_ready()) cfg.reset();
    if (cfg) cfg->queue_dir = choose_queue_dir(init.exe_dir, platform::temp_dir(), init.tenant_slug);
    const bool enabled = cfg.has_value();
    // Owned by the process for good (see the note at the top). The static
    // keeps the owner reachable, so leak checkers do not report it.
    static auto* const holder =
        new std::shared_ptr<TelemetryContext>(TelemetryContext::create(std::move(cfg)));
    g_context.store(holder->get(), std::memory_order_release);
    if (!enabled) return;
    // The hook is in place before the version query starts a child process;
    // events built before the answer carry an empty version.
    install_crash_hook();
    (*holder)->set_os_version(query_os_version(init.sw_vers));
  });
}

void init_telemetry(std::string_view tenant_slug) {
  auto dir = platform::executable_dir();
  init_telemetry_with(TelemetryInit{std::string(config::kSentryDsn),
                                    dir ? std::move(*dir) : std::filesystem::path("."),
                                    std::filesystem::path(config::kSwVersCommand), std::string(tenant_slug)});
}

bool telemetry_enabled() { return enabled_context() != nullptr; }

std::optional<std::filesystem::path> telemetry_queue_dir() {
  TelemetryContext* ctx = enabled_context();
  return ctx != nullptr ? ctx->config().queue_dir : std::nullopt;
}

void send_queued_events(const std::filesystem::path& queue_dir) {
  if (TelemetryContext* ctx = enabled_context()) telemetry::send_queued_events(*ctx, queue_dir);
}

void register_send_thread(platform::JoinHandle handle) {
  if (TelemetryContext* ctx = enabled_context()) {
    telemetry::register_send_thread(*ctx, std::move(handle));
  } else {
    handle.detach();
  }
}

void flush_telemetry_on_exit() {
  if (TelemetryContext* ctx = enabled_context()) flush_on_exit(*ctx);
}

void capture_exception(std::string_view category, std::string_view label, std::string_view message,
                       bool fatal, std::optional<std::string_view> message_key) {
  if (TelemetryContext* ctx = enabled_context()) {
    telemetry::capture_exception(*ctx, category, label, message, fatal, message_key);
  }
}

void capture_updater_error(std::string_view code, std::string_view detail) {
  if (TelemetryContext* ctx = enabled_context()) telemetry::capture_updater_error(*ctx, code, detail);
}

void log_line(std::string_view text, std::string_view level) {
  if (TelemetryContext* ctx = enabled_context()) telemetry::log_line(*ctx, text, level);
}

}  // namespace launcher::telemetry
