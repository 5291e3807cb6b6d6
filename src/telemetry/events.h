// The event model: identifiers and clocks, the volume limits (key claims and
// token buckets), breadcrumbs, the base event, the capture operations and the
// structured log items.
//
// Owns the process-wide sequence counter and the telemetry clock's starting
// point. Everything else lives in a TelemetryContext (context.h). The limits'
// mutex and the breadcrumb buffer's mutex are never held together, and
// neither is held while building or sending.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/thread.h"

namespace launcher::telemetry {

class TelemetryContext;
using Json = nlohmann::json;

inline constexpr std::size_t kBreadcrumbLimit = 100;
inline constexpr std::uint64_t kKeysPerKind = 25;
inline constexpr std::uint64_t kLogItemCap = 5000;

// 32 lower-case hex digits: system nanoseconds mixed with a sequence number.
std::string new_event_id();
double unix_seconds_now();
std::int64_t telemetry_clock_ms();
// "launcher@" and the version padded with ".0" to at least four numbers.
std::string release_name(std::string_view version);
std::string release_name();

struct TokenBucket {
  double rate = 0;
  double capacity = 0;
  double tokens = 0;
  std::int64_t last_ms = -1;
};

struct TelemetryLimits {
  std::set<std::string> claimed_keys;
  std::array<std::uint64_t, 2> keys_claimed{};
  TokenBucket breadcrumb_bucket{20, 40, 40, -1};
  TokenBucket log_bucket{10, 50, 50, -1};
  std::uint64_t log_items_sent = 0;
  std::uint64_t events_dropped = 0;
  std::uint64_t breadcrumbs_dropped = 0;
  std::uint64_t logs_dropped = 0;
};

// The caller holds the limits' mutex for these three.
bool take_token(TokenBucket& bucket, std::int64_t now_ms);
bool claim_key(TelemetryLimits& limits, int kind, std::string_view text);
bool allow_log_item(TelemetryLimits& limits, std::int64_t now_ms);

void add_breadcrumb(TelemetryContext& ctx, std::string_view text, std::string_view level,
                    std::int64_t now_ms);
Json build_base_event(TelemetryContext& ctx, std::string_view level, std::string_view category);
// Compact JSON, keys in byte order, invalid UTF-8 replaced.
std::string to_json_text(const Json& value);

void capture_exception(TelemetryContext& ctx, std::string_view category, std::string_view label,
                       std::string_view message, bool fatal, std::optional<std::string_view> message_key);
void capture_updater_error(TelemetryContext& ctx, std::string_view code, std::string_view detail);
void capture_crash(TelemetryContext& ctx, const platform::CrashInfo& crash);

void log_line(TelemetryContext& ctx, std::string_view text, std::string_view level);
// The three-line envelope of one log item.
std::string build_log_envelope(std::string_view tenant_slug, std::string_view level, std::string_view body);
void send_log_item(TelemetryContext& ctx, std::string_view level, std::string_view body);

}  // namespace launcher::telemetry
