// The shared progress model: ProgressState (behind one mutex), the error-log
// buffer (behind another), the seven TransferCounters (atomics) and the
// ProgressReporter handle through which every worker reports. Workers never
// touch the window; the window copies the state once per frame.
//
// Telemetry hand-offs (report_error's capture, add_history's log line) run
// before the state lock is taken; the repaint request runs after it is
// released. No lock is held while calling out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/thread.h"

namespace launcher::ui {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

enum class HistoryKind : std::uint8_t {
  Check = 0,
  Download = 1,
  Error = 2,
  Update = 3,
  Warning = 4,
  Info = 5
};
// "check", "download", "error", "update", "warning", "info"
std::string_view history_kind_name(HistoryKind kind);

struct HistoryEntry {
  std::string text;
  HistoryKind kind = HistoryKind::Info;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

struct PassOutcome {
  enum class Kind { Pending, LaunchGame, Restart, Exit, Failed };
  Kind kind = Kind::Pending;
  std::string backup_path;  // Restart only

  static PassOutcome pending() { return {}; }
  static PassOutcome launch_game() { return {Kind::LaunchGame, {}}; }
  static PassOutcome restart(std::string path) { return {Kind::Restart, std::move(path)}; }
  static PassOutcome exit() { return {Kind::Exit, {}}; }
  static PassOutcome failed() { return {Kind::Failed, {}}; }
  friend bool operator==(const PassOutcome&, const PassOutcome&) = default;
};

inline constexpr Rgb kDefaultPrimary{227, 227, 227};
inline constexpr Rgb kDefaultSecondary{128, 144, 162};
inline constexpr Rgb kDefaultAccent{90, 106, 120};

struct ProgressState {
  std::string title = "GÜNCELLEME SİSTEMİ";
  std::string status = "Hazırlanıyor...";
  bool warning = false;
  std::deque<HistoryEntry> history;  // newest first, at most 100
  std::string count_text = "0 / 0";
  std::string percent_text = "%0";
  std::optional<std::string> bytes_line;
  PassOutcome outcome;
  std::optional<std::chrono::steady_clock::duration> frozen_elapsed;
  double progress = 0.0;
  Rgb primary = kDefaultPrimary;
  Rgb secondary = kDefaultSecondary;
  Rgb accent = kDefaultAccent;

  // The initial state, taking title and colours from a cached appearance
  // where present.
  static ProgressState from_appearance(const std::optional<std::string>& title, std::optional<Rgb> primary,
                                       std::optional<Rgb> secondary, std::optional<Rgb> accent);
};

struct TransferCounters {
  std::atomic<std::int64_t> bytes_done{0};
  std::atomic<std::int64_t> bytes_transferred{0};
  std::atomic<std::int64_t> bytes_total{0};
  std::atomic<std::int64_t> unpack_done{0};
  std::atomic<std::int64_t> unpack_total{0};
  std::atomic<std::int64_t> packs_done{0};
  std::atomic<std::int64_t> packs_total{0};

  void reset_all();
};

// What the update engine sees of the reporter.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void report_status(std::string_view text) = 0;
  virtual void report_counts(std::uint64_t done, std::uint64_t total) = 0;
  virtual void report_error(std::string_view code, std::string_view detail) = 0;
  virtual void report_fraction(float value) = 0;
};

// Thread-safe repaint request; empty (does nothing) without a window.
using RepaintFn = std::function<void()>;

// Cheap to copy; all copies address the same state.
class ProgressReporter final : public ProgressSink {
 public:
  ProgressReporter(ProgressState initial, RepaintFn repaint,
                   std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now());

  void report_status(std::string_view text) override;
  void report_counts(std::uint64_t done, std::uint64_t total) override;
  void report_error(std::string_view code, std::string_view detail) override;
  void report_fraction(float value) override;

  void set_status(std::string_view text);
  void set_warning_status(std::string_view text);
  void add_history(std::string_view text, HistoryKind kind);
  void append_log_line(std::string_view text);
  void apply_branding(std::string title, Rgb primary, Rgb secondary, Rgb accent);
  void reset_progress();
  void freeze_elapsed();
  void finish(PassOutcome outcome);
  // Copy of the error-log buffer; Broken when its lock was left broken.
  Result<std::string, platform::Broken> error_log_text() const;

  // Window side.
  Result<ProgressState, platform::Broken> snapshot() const;
  // The transfer sampler's write: progress never moves back.
  void apply_sample(double fraction, std::string bytes_line);
  void request_repaint() const;
  void set_repaint(RepaintFn repaint);  // the window installs its own once it exists

  TransferCounters& counters() const;
  std::chrono::steady_clock::time_point started_at() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::chrono::steady_clock::time_point started_at_;
};

}  // namespace launcher::ui
