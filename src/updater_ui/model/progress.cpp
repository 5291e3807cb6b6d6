// ProgressReporter: the shared progress model behind its handles.
//
// Owns (through a shared block every copy points at) the ProgressState with
// its mutex, the error-log buffer with its own mutex, the TransferCounters and
// the repaint hook. Each operation computes what it can before locking, holds
// the state mutex only for its own change, hands texts to telemetry before
// the lock is taken and requests the repaint after it is released. A broken
// lock (a thread crashed inside) makes the operation skip its change; the
// repaint is still requested.
#include "updater_ui/model/progress.h"

#include <algorithm>
#include <utility>

#include "telemetry/telemetry.h"
#include "updater_ui/model/format.h"

namespace launcher::ui {

namespace {

constexpr std::size_t kHistoryLimit = 100;
constexpr std::string_view kDownloadingMarker = "İndiriliyor:";

// The match is on exact bytes, so upper and lower case count as different.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Copies the pieces between hits and resumes after each one, so a match formed by joining two
// pieces is not removed. `part` must not be empty: find would then hit at `pos` without advancing
// and the loop would not end.
std::string remove_all(std::string_view text, std::string_view part) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(part, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + part.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string_view history_kind_name(HistoryKind kind) {
  switch (kind) {
    case HistoryKind::Check:
      return "check";
    case HistoryKind::Download:
      return "download";
    case HistoryKind::Error:
      return "error";
    case HistoryKind::Update:
      return "update";
    case HistoryKind::Warning:
      return "warning";
    case HistoryKind::Info:
      return "info";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "info";
}

// An absent argument leaves the member's own initial value, so a call with nothing set yields the
// default state that draw_main_view falls back on.
ProgressState ProgressState::from_appearance(const std::optional<std::string>& title,
                                             std::optional<Rgb> primary, std::optional<Rgb> secondary,
                                             std::optional<Rgb> accent) {
  ProgressState state;
  if (title) state.title = *title;
  if (primary) state.primary = *primary;
  if (secondary) state.secondary = *secondary;
  if (accent) state.accent = *accent;
  return state;
}

// Each store is atomic on its own but the group is not: a reader running alongside can see zero
// bytes together with an old pack total.
void TransferCounters::reset_all() {
  bytes_done.store(0);
  bytes_transferred.store(0);
  bytes_total.store(0);
  unpack_done.store(0);
  unpack_total.store(0);
  packs_done.store(0);
  packs_total.store(0);
}

// State, log and repaint hook have separate locks, so a long log copy does not hold up a snapshot
// and one broken lock leaves the others usable. The counters are atomics and need none.
struct ProgressReporter::Shared {
  explicit Shared(ProgressState initial, RepaintFn fn) : state(std::move(initial)), repaint(std::move(fn)) {}

  platform::Mutex<ProgressState> state;
  platform::Mutex<std::string> log;
  TransferCounters counters;
  platform::Mutex<RepaintFn> repaint;
};

// The start time is kept in each handle rather than in the shared block, so it is read without a
// lock.
ProgressReporter::ProgressReporter(ProgressState initial, RepaintFn repaint,
                                   std::chrono::steady_clock::time_point started_at)
    : shared_(std::make_shared<Shared>(std::move(initial), std::move(repaint))), started_at_(started_at) {}

namespace {

// Applies `change` to the state when the lock is usable; the caller repaints.
template <class F>
void with_state(platform::Mutex<ProgressState>& state, F&& change) {
  // `change` runs with the state lock held, so it must stay short and must not call a method that
  // takes this lock again.
  auto guard = state.lock();
  if (!guard) return;
  change(**guard);
}

}  // namespace

// Shows the text as status, then files it in the history under the first marker that matches. The
// order of the tests decides: a text with both "kontrol ediliyor" and "HATA" is filed as Info, not
// Error. A text without a marker changes the status only.
void ProgressReporter::report_status(std::string_view text) {
  set_status(text);
  if (contains(text, kDownloadingMarker)) {
    // The marker is cut out wherever and however often it occurs, then put back once at the front,
    // so download entries share one form.
    const std::string rest = remove_all(text, kDownloadingMarker);
    std::string entry(kDownloadingMarker);
    entry.append(" ");
    entry.append(trim_white_space(rest));
    add_history(entry, HistoryKind::Download);
  } else if (contains(text, "kontrol ediliyor")) {
    add_history(text, HistoryKind::Info);
  } else if (contains(text, "güncel") || contains(text, "tamamlandı")) {
    add_history(text, HistoryKind::Check);
  } else if (contains(text, "HATA") || contains(text, "başarısız")) {
    add_history(text, HistoryKind::Error);
  }
}

void ProgressReporter::report_counts(std::uint64_t done, std::uint64_t total) {
  std::string count = std::to_string(done) + " / " + std::to_string(total);
  // A positive packs_total means the sampler drives the bar, so only the count text changes then.
  // With packs_total 0, 5 of 5 fills the bar; 0 of 0 does not, as there was nothing to do.
  const bool full = shared_->counters.packs_total.load() <= 0 && total != 0 && done == total;
  with_state(shared_->state, [&](ProgressState& s) {
    s.count_text = std::move(count);
    if (full) {
      s.progress = 1.0;
      s.percent_text = "%100";
    }
  });
  request_repaint();
}

// Code "E1" with detail "disk" becomes "[E1] disk", stored in the history and in the error log.
// The two use different locks, so a broken state lock does not keep the line out of the log. The
// status text stays as it is.
void ProgressReporter::report_error(std::string_view code, std::string_view detail) {
  if (telemetry::telemetry_enabled()) telemetry::capture_updater_error(code, detail);
  std::string text = "[";
  text.append(code);
  text.append("] ");
  text.append(detail);
  add_history(text, HistoryKind::Error);
  append_log_line(text);
}

// Stores the value as given: unlike apply_sample it can move the bar back, and the range is
// limited only when the bar is drawn.
void ProgressReporter::report_fraction(float value) {
  const auto fraction = static_cast<double>(value);
  std::string percent = percent_text(fraction);
  with_state(shared_->state, [&](ProgressState& s) {
    s.progress = fraction;
    s.percent_text = std::move(percent);
  });
  request_repaint();
}

void ProgressReporter::set_status(std::string_view text) {
  // Text and flag change under one lock, so a snapshot cannot pair a new status with the previous
  // warning flag.
  with_state(shared_->state, [&](ProgressState& s) {
    s.status.assign(text);
    s.warning = false;
  });
  request_repaint();
}

void ProgressReporter::set_warning_status(std::string_view text) {
  with_state(shared_->state, [&](ProgressState& s) {
    s.status.assign(text);
    s.warning = true;
  });
  request_repaint();
}

void ProgressReporter::add_history(std::string_view text, HistoryKind kind) {
  telemetry::log_line(text, history_kind_name(kind));
  // The view is copied into an owned string here, before locking, because the entry outlives the
  // caller's text.
  HistoryEntry entry{std::string(text), kind};
  with_state(shared_->state, [&](ProgressState& s) {
    // Newest goes first, so trimming from the back drops the oldest: the 101st entry pushes out
    // the first.
    s.history.push_front(std::move(entry));
    while (s.history.size() > kHistoryLimit) s.history.pop_back();
  });
  request_repaint();
}

// Requests no repaint, since the log buffer is not part of the ProgressState that the window
// draws.
void ProgressReporter::append_log_line(std::string_view text) {
  const std::string line = error_log_line(text);
  auto guard = shared_->log.lock();
  if (!guard) return;
  (*guard)->append(line);
}

void ProgressReporter::apply_branding(std::string title, Rgb primary, Rgb secondary, Rgb accent) {
  // One lock covers all four values, so no frame shows the new title with the old colours.
  with_state(shared_->state, [&](ProgressState& s) {
    s.title = std::move(title);
    s.primary = primary;
    s.secondary = secondary;
    s.accent = accent;
  });
  request_repaint();
}

// Needed before a new run of samples: apply_sample keeps the larger fraction and could not bring
// the bar down itself. The counters, count text and byte line are left alone.
void ProgressReporter::reset_progress() {
  with_state(shared_->state, [](ProgressState& s) {
    s.progress = 0.0;
    s.percent_text = "%0";
  });
  request_repaint();
}

void ProgressReporter::freeze_elapsed() {
  const auto elapsed = std::chrono::steady_clock::now() - started_at_;
  with_state(shared_->state, [&](ProgressState& s) {
    // The first call wins: frozen at 65 s, a second call at 70 s still leaves 65 s.
    if (!s.frozen_elapsed) s.frozen_elapsed = elapsed;
  });
  request_repaint();
}

void ProgressReporter::finish(PassOutcome outcome) {
  with_state(shared_->state, [&](ProgressState& s) { s.outcome = std::move(outcome); });
  request_repaint();
}

Result<std::string, platform::Broken> ProgressReporter::error_log_text() const {
  auto guard = shared_->log.lock();
  if (!guard) return err(platform::Broken{});
  return std::string(**guard);
}

// Copies the whole state, history included, while the lock is held; the caller can then read it
// for a full frame without blocking workers.
Result<ProgressState, platform::Broken> ProgressReporter::snapshot() const {
  auto guard = shared_->state.lock();
  if (!guard) return err(platform::Broken{});
  return ProgressState(**guard);
}

void ProgressReporter::apply_sample(double fraction, std::string bytes_line) {
  with_state(shared_->state, [&](ProgressState& s) {
    // With the bar at 0.40, a sample of 0.35 leaves it at 0.40. The percent text is made from the
    // kept value so the two agree, while the byte line is replaced either way.
    s.progress = std::max(s.progress, fraction);
    s.percent_text = percent_text(s.progress);
    s.bytes_line = std::move(bytes_line);
  });
  request_repaint();
}

void ProgressReporter::request_repaint() const {
  RepaintFn fn;
  {
    auto guard = shared_->repaint.lock();
    if (!guard) return;
    // The hook is copied out and called after the block releases the lock, so a hook that itself
    // calls set_repaint does not deadlock. The emptiness test matters because calling an empty
    // std::function throws.
    fn = **guard;
  }
  if (fn) fn();
}

// Takes effect for all copies of the handle. A request that has already copied the old hook may
// still call it after this returns.
void ProgressReporter::set_repaint(RepaintFn repaint) {
  auto guard = shared_->repaint.lock();
  if (!guard) return;
  **guard = std::move(repaint);
}

// The reference points into the shared block and stays valid only while some handle to it exists.
TransferCounters& ProgressReporter::counters() const { return shared_->counters; }

std::chrono::steady_clock::time_point ProgressReporter::started_at() const { return started_at_; }

}  // namespace launcher::ui
