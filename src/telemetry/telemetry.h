// Telemetry's entry points for the rest of the launcher. Every operation
// returns at once, doing nothing, while telemetry is disabled (no usable DSN,
// or init_telemetry not called yet). None of them ever reports a failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/thread.h"

namespace launcher::telemetry {

// Builds the configuration once from the build's DSN; installs the telemetry
// crash hook in front of the current one. Later calls do nothing.
void init_telemetry(std::string_view tenant_slug);
bool telemetry_enabled();
std::optional<std::filesystem::path> telemetry_queue_dir();

void send_queued_events(const std::filesystem::path& queue_dir);
void register_send_thread(platform::JoinHandle handle);
void flush_telemetry_on_exit();

void capture_exception(std::string_view category, std::string_view label, std::string_view message,
                       bool fatal, std::optional<std::string_view> message_key);
void capture_updater_error(std::string_view code, std::string_view detail);
void log_line(std::string_view text, std::string_view level);

}  // namespace launcher::telemetry
