// Placeholder: telemetry switched off until the transport lands.
#include "telemetry/telemetry.h"

namespace launcher::telemetry {
// Gives every entry point of telemetry.h a body with no effect, so callers run unchanged while
// nothing is sent, queued or logged; telemetry_enabled answers false and telemetry_queue_dir gives
// no folder.
void init_telemetry(std::string_view) {}
bool telemetry_enabled() { return false; }
std::optional<std::filesystem::path> telemetry_queue_dir() { return std::nullopt; }
void send_queued_events(const std::filesystem::path&) {}
void register_send_thread(platform::JoinHandle) {}
void flush_telemetry_on_exit() {}
void capture_exception(std::string_view, std::string_view, std::string_view, bool, std::optional<std::string_view>) {}
void capture_updater_error(std::string_view, std::string_view) {}
void log_line(std::string_view, std::string_view) {}
}  // namespace launcher::telemetry
