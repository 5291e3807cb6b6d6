// Events, limits and breadcrumbs. See events.h for what is owned here.
#include "telemetry/events.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "shell/config/build_config.h"
#include "telemetry/context.h"
#include "telemetry/scrub.h"

namespace launcher::telemetry {
namespace {

// Turns log lines, handled errors and crashes into JSON events or log items and passes them on to
// be sent, within per-process volume limits. Text is redacted, a fingerprint of it is claimed in
// the shared limits, and an event is then built around the current breadcrumbs. Log lines and
// captured errors share the kind 0 keys, so an error captured first keeps its own log line from
// becoming a second event. Building an event locks the breadcrumbs and the limits again, so
// callers must let go of both first.
std::atomic<std::uint64_t> g_sequence{0};

std::string hex64(std::uint64_t v) {
  // Sixteen digits plus the terminating zero that snprintf writes; the zero padding keeps the
  // width fixed, so two halves join into exactly 32 digits.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return std::string(buf, 16);
}

// Takes a snapshot so the event can be serialised without the lock. If the lock cannot be had, the
// event goes out with an empty list.
std::vector<Json> copy_breadcrumbs(TelemetryContext& ctx) {
  std::vector<Json> out;
  auto crumbs = ctx.breadcrumbs.lock();
  if (!crumbs) return out;
  out.assign((*crumbs)->begin(), (*crumbs)->end());
  return out;
}

// Redacts the message alone; label and category go out as given.
Json exception_value(std::string_view label, std::string_view message, std::string_view category,
                     bool handled) {
  Json one = Json::object();
  one["type"] = std::string(label);
  one["value"] = redact(message);
  one["mechanism"] = Json{{"type", std::string(category)}, {"handled", handled}};
  return Json{{"values", Json::array({one})}};
}

}  // namespace

std::string new_event_id() {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // Nanoseconds fit in 64 bits until 2262, so the high half of N is zero.
  const std::uint64_t low = since > 0 ? static_cast<std::uint64_t>(since) : 0;
  // The counter separates ids made within the same nanosecond. Sequence 1 gives a high half of
  // 0000000000010000.
  const std::uint64_t seq = g_sequence.fetch_add(1);
  const std::uint64_t high = seq << 16;
  return hex64(high) + hex64(low);
}

double unix_seconds_now() {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 yields 0 rather than a negative timestamp.
  if (since <= 0) return 0.0;
  return static_cast<double>(since) / 1e9;
}

std::int64_t telemetry_clock_ms() {
  // The first call fixes the start, so it returns about 0 and later values never go back. They are
  // never negative, which leaves -1 free to mean "not used yet" in a bucket.
  static const auto start = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

std::string release_name(std::string_view version) {
  std::string padded(version);
  std::size_t numbers = version.empty() ? 0 : 1;
  for (const char c : version) numbers += c == '.' ? 1 : 0;
  for (; numbers < 4; ++numbers) padded += padded.empty() ? "0" : ".0";
  return "launcher@" + padded;
}

std::string release_name() { return release_name(config::kLauncherVersion); }

// Refills by elapsed time, then spends one whole token. With rate 20 and capacity 40, 100 ms adds
// 2 tokens and a long pause never stores more than 40. The first call just starts the clock, since
// the bucket begins full. A time earlier than last_ms, possible when threads read the clock before
// locking, adds nothing and leaves last_ms alone.
bool take_token(TokenBucket& bucket, std::int64_t now_ms) {
  if (bucket.last_ms < 0) {
    bucket.last_ms = now_ms;
  } else if (now_ms > bucket.last_ms) {
    const double refilled =
        bucket.tokens + static_cast<double>(now_ms - bucket.last_ms) * bucket.rate / 1000.0;
    bucket.tokens = std::isnan(refilled) ? bucket.capacity : std::min(bucket.capacity, refilled);
    bucket.last_ms = now_ms;
  }
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    return true;
  }
  return false;
}

bool claim_key(TelemetryLimits& limits, int kind, std::string_view text) {
  // A negative kind turns into a huge index and fails the range check below.
  const auto k = static_cast<std::size_t>(kind);
  // No consistency crash here: the caller holds the limits' mutex, which the
  // crash capture would need again. An unknown kind is simply refused.
  if (k >= limits.keys_claimed.size()) return false;
  // Tested before the insert, so the set stops growing at 25 keys per kind. New and repeated texts
  // alike then count as dropped.
  if (limits.keys_claimed[k] >= kKeysPerKind) {
    ++limits.events_dropped;
    return false;
  }
  // The kind prefix lets the same text be claimed once under each kind.
  std::string key = std::to_string(kind) + "|" + std::string(text);
  if (limits.claimed_keys.insert(std::move(key)).second) {
    ++limits.keys_claimed[k];
    return true;
  }
  ++limits.events_dropped;
  return false;
}

bool allow_log_item(TelemetryLimits& limits, std::int64_t now_ms) {
  // The cap is tested first, so no token is spent once it is reached.
  if (limits.log_items_sent < kLogItemCap && take_token(limits.log_bucket, now_ms)) {
    ++limits.log_items_sent;
    return true;
  }
  ++limits.logs_dropped;
  return false;
}

void add_breadcrumb(TelemetryContext& ctx, std::string_view text, std::string_view level,
                    std::int64_t now_ms) {
  {
    // This scope ends before the crumb is built, so the limits are free during redaction and
    // before the breadcrumb lock is taken.
    auto limits = ctx.limits.lock();
    if (!limits) return;
    if (!take_token((*limits)->breadcrumb_bucket, now_ms)) {
      ++(*limits)->breadcrumbs_dropped;
      return;
    }
  }
  const std::string clean = sanitize_utf8(text);
  Json crumb = Json::object();
  crumb["timestamp"] = unix_seconds_now();
  crumb["message"] = redact(first_chars(clean, 500));
  crumb["category"] = "launcher";
  crumb["level"] = std::string(level);
  auto crumbs = ctx.breadcrumbs.lock();
  if (!crumbs) return;
  (*crumbs)->push_back(std::move(crumb));
  while ((*crumbs)->size() > kBreadcrumbLimit) (*crumbs)->pop_front();
}

// Needs an enabled context, because config() dereferences the optional without checking.
Json build_base_event(TelemetryContext& ctx, std::string_view level, std::string_view category) {
  const TelemetryConfig& cfg = ctx.config();
  Json event = Json::object();
  event["event_id"] = new_event_id();
  event["timestamp"] = unix_seconds_now();
  event["platform"] = "native";
  event["level"] = std::string(level);
  event["logger"] = "launcher";
  event["release"] = release_name();
  event["dist"] = "osx-x64";
  event["environment"] = "production";
  event["tags"] = Json{{"app", "launcher"}, {"tenant", cfg.tenant_slug}, {"category", std::string(category)}};
  event["extra"] = Json::object();
  event["breadcrumbs"] = Json{{"values", Json(copy_breadcrumbs(ctx))}};
  event["contexts"] = Json{{"os", Json{{"name", "macOS"}, {"version", ctx.os_version()}}},
                           {"runtime", Json{{"name", std::string(kRuntimeName)}}}};
  std::uint64_t events_dropped = 0;
  std::uint64_t logs_dropped = 0;
  // Without the lock both counts stay zero and the note is left out. The totals are read but not
  // reset, so later events repeat them cumulatively.
  if (auto limits = ctx.limits.lock()) {
    events_dropped = (*limits)->events_dropped;
    logs_dropped = (*limits)->logs_dropped;
  }
  if (events_dropped != 0 || logs_dropped != 0) {
    event["extra"]["sentry_dropped"] =
        "events=" + std::to_string(events_dropped) + " logs=" + std::to_string(logs_dropped);
  }
  return event;
}

std::string to_json_text(const Json& value) {
  // The library's default handler throws on invalid UTF-8; replacing the bytes lets the event
  // still be written.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void capture_exception(TelemetryContext& ctx, std::string_view category, std::string_view label,
                       std::string_view message, bool fatal, std::optional<std::string_view> message_key) {
  if (!ctx.enabled()) return;
  // The fingerprint masks numbers, so "failed at 12" and "failed at 57" share one key and are sent
  // once.
  const std::string event_key =
      std::string(category) + "|" + std::string(label) + "|" + fingerprint_text(message);
  std::optional<std::string> key_text;
  if (message_key) key_text = fingerprint_text(*message_key);
  {
    auto limits = ctx.limits.lock();
    if (limits) {
      // The result is ignored on purpose: this claim only marks the text as reported, so that
      // log_line does not send it again.
      if (key_text) (void)claim_key(**limits, 0, *key_text);
      // A fatal event skips the key limit and goes out even when the limits cannot be locked.
      if (!fatal && !claim_key(**limits, 1, event_key)) return;
    } else if (!fatal) {
      return;  // no record of what was sent: send nothing rather than flood
    }
  }
  Json event = build_base_event(ctx, fatal ? "fatal" : "error", category);
  event["exception"] = exception_value(label, message, category, !fatal);
  dispatch_event(ctx, to_json_text(event), fatal);
}

void capture_updater_error(TelemetryContext& ctx, std::string_view code, std::string_view detail) {
  if (!ctx.enabled()) return;
  // GCC 12 reports a false -Wrestrict (its bug 105329) inside operator+ when a literal
  // is put in front of a temporary string; appending to the literal avoids it.
  const std::string message = std::string("[").append(code).append("] ").append(detail);
  // The code is not part of this key, so the same detail under two codes gives one event. The kind
  // 0 key below does include it, matching a log line of the form "[code] detail".
  const std::string event_key = "updater|UpdaterError|" + fingerprint_text(detail);
  const std::string message_key = fingerprint_text(message);
  {
    auto limits = ctx.limits.lock();
    if (!limits) return;
    (void)claim_key(**limits, 0, message_key);
    if (!claim_key(**limits, 1, event_key)) return;
  }
  Json event = build_base_event(ctx, "error", "updater");
  event["exception"] = exception_value("UpdaterError", detail, "updater", true);
  event["extra"]["context"] = redact(code);
  dispatch_event(ctx, to_json_text(event), false);
}

void capture_crash(TelemetryContext& ctx, const platform::CrashInfo& crash) {
  // Gives "panicked at a.cpp:10:5", followed by a colon and the message on a new line when there
  // is one.
  std::string message =
      "panicked at " + crash.file + ":" + std::to_string(crash.line) + ":" + std::to_string(crash.column);
  if (crash.message) message += ":\n" + *crash.message;
  capture_exception(ctx, "panic", "panic", message, true, std::nullopt);
}

// The body is used as given, so callers redact it first. The item count in the header must match
// the single item in the payload.
std::string build_log_envelope(std::string_view tenant_slug, std::string_view level, std::string_view body) {
  auto attribute = [](std::string value) { return Json{{"value", std::move(value)}, {"type", "string"}}; };
  Json item = Json::object();
  item["timestamp"] = unix_seconds_now();
  item["trace_id"] = new_event_id();
  item["level"] = std::string(level);
  item["body"] = std::string(body);
  item["attributes"] = Json{{"app", attribute("launcher")},
                            {"tavrik.tenant", attribute(std::string(tenant_slug))},
                            {"sentry.release", attribute(release_name())},
                            {"sentry.environment", attribute("production")}};
  const Json payload = Json{{"items", Json::array({item})}};
  const Json header =
      Json{{"type", "log"}, {"item_count", 1}, {"content_type", "application/vnd.sentry.items.log+json"}};
  return "{}\n" + to_json_text(header) + "\n" + to_json_text(payload) + "\n";
}

void send_log_item(TelemetryContext& ctx, std::string_view level, std::string_view body) {
  send_envelope(ctx, build_log_envelope(ctx.config().tenant_slug, level, body));
}

void log_line(TelemetryContext& ctx, std::string_view text, std::string_view level) {
  if (text.empty() || !ctx.enabled()) return;
  // One reading serves both buckets, so they refill to the same moment.
  const std::int64_t now_ms = telemetry_clock_ms();
  if (level == "error") {
    // Added before the event is built, so the event's own breadcrumbs can include this line.
    add_breadcrumb(ctx, text, "error", now_ms);
    bool ok = false;
    std::uint64_t message_keys = 0;
    {
      auto limits = ctx.limits.lock();
      if (!limits) return;
      ok = allow_log_item(**limits, now_ms);
      message_keys = (*limits)->keys_claimed[0];
    }
    if (ok) send_log_item(ctx, "error", redact(text));
    // Once all kind 0 keys are used, this skips the fingerprint work and does not count a drop.
    // The claim below still decides, since another thread may take a key between the two locks.
    if (message_keys >= kKeysPerKind) return;
    const std::string fingerprint = fingerprint_text(text);
    {
      auto limits = ctx.limits.lock();
      if (!limits || !claim_key(**limits, 0, fingerprint)) return;
    }
    // Reached even when the log item was refused, because events and log items have separate
    // limits.
    Json event = build_base_event(ctx, "error", "updater.log");
    event["message"] = Json{{"formatted", redact(text)}};
    event["fingerprint"] = Json::array({"launcher-log-error", fingerprint});
    dispatch_event(ctx, to_json_text(event), false);
  } else if (level == "warning") {
    add_breadcrumb(ctx, text, "warning", now_ms);
    bool ok = false;
    {
      auto limits = ctx.limits.lock();
      if (!limits) return;
      ok = allow_log_item(**limits, now_ms);
    }
    // The item level is "warn", while the breadcrumb keeps "warning".
    if (ok) send_log_item(ctx, "warn", redact(text));
  } else {
    // Other levels are all recorded as "info" breadcrumbs and leave the process only with a later
    // event.
    add_breadcrumb(ctx, text, "info", now_ms);
  }
}

}  // namespace launcher::telemetry
