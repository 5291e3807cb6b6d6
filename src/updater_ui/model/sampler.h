// The transfer sampler: turns the seven TransferCounters into the byte line
// under the bar ("1,5 MB / 5,0 MB  ·  512 KB/sn  ·  ~7 sn kaldı") and the
// bar's fraction, at most once per cadence (200 ms), with the speed averaged
// over the samples of the last 3 seconds. Pure math on a clock the caller
// passes in; the window writes the result with ProgressReporter::apply_sample.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "updater_ui/model/progress.h"

namespace launcher::ui {

// One reading of the counters, loaded one by one (values may come from
// slightly different moments).
struct CounterValues {
  std::int64_t bytes_done = 0;
  std::int64_t bytes_transferred = 0;
  std::int64_t bytes_total = 0;
  std::int64_t unpack_done = 0;
  std::int64_t unpack_total = 0;
  std::int64_t packs_done = 0;
  std::int64_t packs_total = 0;
};
CounterValues read_counters(const TransferCounters& counters);

struct TransferSample {
  std::chrono::steady_clock::time_point at;
  std::int64_t bytes_transferred = 0;
};

struct SampleOutput {
  double fraction = 0.0;
  std::string bytes_line;
};

// "{done} / {total}" plus the speed and remaining time when bytes remain and
// the speed is known, or "  ·  dosyalar açılıyor" while packs are still being
// unpacked after the last byte arrived.
std::string transfer_line(const CounterValues& c, double bytes_per_second);
// Share of the work done: bytes plus 3 % weight for unpacking, or the pack
// count when there are no byte totals. Clamped to 0..1.
double transfer_fraction(const CounterValues& c);

class TransferSampler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TransferSampler(Clock::duration cadence = std::chrono::milliseconds(200),
                           Clock::duration window = std::chrono::seconds(3));

  // Nothing when the cadence has not elapsed since the last call that was
  // due, or when no transfer is in progress (packs_total 0).
  std::optional<SampleOutput> sample(Clock::time_point now, const TransferCounters& counters);
  std::optional<SampleOutput> sample(Clock::time_point now, const CounterValues& values);

  const std::deque<TransferSample>& samples() const { return samples_; }

 private:
  bool take_turn(Clock::time_point now);
  std::optional<SampleOutput> evaluate(Clock::time_point now, const CounterValues& values);

  Clock::duration cadence_;
  Clock::duration window_;
  std::deque<TransferSample> samples_;
  std::optional<Clock::time_point> last_sample_at_;
};

}  // namespace launcher::ui
