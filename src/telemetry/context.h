// TelemetryContext: the records telemetry keeps for one process — the
// configuration (fixed once built), the limits, the breadcrumb buffer and the
// pending sender threads, each shared slot behind its own platform::Mutex.
//
// The process has exactly one, published by init_telemetry and never freed
// (sender threads may outlive main). Tests build their own so that each one
// starts from fresh limits. Sender threads keep their context alive through
// shared ownership.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "platform/thread.h"
#include "telemetry/events.h"
#include "telemetry/transport.h"

namespace launcher::telemetry {

struct TelemetryTimings {
  std::chrono::milliseconds request_deadline = kRequestDeadline;
  std::chrono::milliseconds flush_deadline = kFlushDeadline;
};

class TelemetryContext : public std::enable_shared_from_this<TelemetryContext> {
 public:
  static std::shared_ptr<TelemetryContext> create(std::optional<TelemetryConfig> config,
                                                  TelemetryTimings timings = {});

  bool enabled() const { return config_.has_value(); }
  // Only meaningful while enabled().
  const TelemetryConfig& config() const { return *config_; }
  const TelemetryTimings& timings() const { return timings_; }
  // The macOS version events carry: the configuration's, until the version
  // query (which runs after the context is published) sets it once.
  std::string os_version() const;
  void set_os_version(std::string version);

  platform::Mutex<TelemetryLimits> limits;
  platform::Mutex<std::deque<nlohmann::json>> breadcrumbs;
  platform::Mutex<std::vector<platform::JoinHandle>> pending;

 private:
  TelemetryContext(std::optional<TelemetryConfig> config, TelemetryTimings timings)
      : config_(std::move(config)), timings_(timings) {}
  const std::optional<TelemetryConfig> config_;
  const TelemetryTimings timings_;
  mutable platform::Mutex<std::optional<std::string>> os_version_;
};

// The process's context; null until init_telemetry has run.
TelemetryContext* process_context();

struct TelemetryInit {
  std::string dsn;
  std::filesystem::path exe_dir;
  std::filesystem::path sw_vers;
  std::string tenant_slug;
};
// init_telemetry with explicit inputs (init_telemetry passes the build's).
// Only the first call of the process does anything.
void init_telemetry_with(const TelemetryInit& init);

}  // namespace launcher::telemetry
