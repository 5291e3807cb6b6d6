// Transfer sampler math; see sampler.h. Relies on the byte-size and
// remaining-time texts of format.h.
#include "updater_ui/model/sampler.h"

#include <algorithm>

#include "updater_ui/model/format.h"

namespace launcher::ui {

// Taking one plain copy lets the fraction and the text of a sample work from the same numbers.
CounterValues read_counters(const TransferCounters& c) {
  CounterValues v;
  v.bytes_done = c.bytes_done.load();
  v.bytes_transferred = c.bytes_transferred.load();
  v.bytes_total = c.bytes_total.load();
  v.unpack_done = c.unpack_done.load();
  v.unpack_total = c.unpack_total.load();
  v.packs_done = c.packs_done.load();
  v.packs_total = c.packs_total.load();
  return v;
}

std::string transfer_line(const CounterValues& c, double bytes_per_second) {
  // Writers update the counters independently; a reading may briefly show
  // done above total or below zero.
  const std::int64_t shown_done = std::max<std::int64_t>(0, std::min(c.bytes_done, c.bytes_total));
  // Uses the unclamped count, so done above total gives a negative rest and counts as finished
  // below.
  const std::int64_t remaining = c.bytes_total - c.bytes_done;
  std::string line =
      byte_size_text(shown_done) + " / " + byte_size_text(std::max<std::int64_t>(0, c.bytes_total));
  // Both tests guard the estimate: 6,000,000 bytes left at 500,000 per second gives 12 s. With
  // bytes left but no speed yet, the line stays at the two sizes.
  if (remaining > 0 && bytes_per_second > 0) {
    const double seconds = static_cast<double>(remaining) / bytes_per_second;
    line += "  ·  " + byte_size_text(static_cast<std::int64_t>(bytes_per_second)) + "/sn  ·  ~" +
            remaining_time_text(seconds) + " kaldı";
  } else if (remaining <= 0 && c.packs_done < c.packs_total) {
    line += "  ·  dosyalar açılıyor";
  }
  return line;
}

double transfer_fraction(const CounterValues& c) {
  const double shown_done =
      static_cast<double>(std::max<std::int64_t>(0, std::min(c.bytes_done, c.bytes_total)));
  // With 1000 bytes to fetch and 1000 to unpack, the work is 1030. All bytes fetched but none
  // unpacked gives 1000 / 1030, about 0.97, so the bar fills up only once unpacking is done.
  const double work = static_cast<double>(c.bytes_total) + 0.03 * static_cast<double>(c.unpack_total);
  double fraction = 0.0;
  if (work > 0) {
    const double unpacked =
        static_cast<double>(std::max<std::int64_t>(0, std::min(c.unpack_done, c.unpack_total)));
    fraction = (shown_done + 0.03 * unpacked) / work;
  } else if (c.packs_total > 0) {
    // Without byte or unpack totals, 1 of 4 packs gives 0.25; with no packs either, the fraction
    // stays 0.
    fraction = static_cast<double>(c.packs_done) / static_cast<double>(c.packs_total);
  }
  return std::clamp(fraction, 0.0, 1.0);
}

TransferSampler::TransferSampler(Clock::duration cadence, Clock::duration window)
    : cadence_(cadence), window_(window) {}

// The first call is due at once. With a 200 ms cadence, calls at 0, 150, 200 and 350 ms give yes,
// no, yes, no. A late call restarts the interval from its own time, so missed turns are not made
// up.
bool TransferSampler::take_turn(Clock::time_point now) {
  if (last_sample_at_ && now - *last_sample_at_ < cadence_) return false;
  last_sample_at_ = now;
  return true;
}

std::optional<SampleOutput> TransferSampler::sample(Clock::time_point now, const TransferCounters& counters) {
  if (!take_turn(now)) return std::nullopt;
  return evaluate(now, read_counters(counters));
}

std::optional<SampleOutput> TransferSampler::sample(Clock::time_point now, const CounterValues& values) {
  if (!take_turn(now)) return std::nullopt;
  return evaluate(now, values);
}

std::optional<SampleOutput> TransferSampler::evaluate(Clock::time_point now, const CounterValues& values) {
  if (values.packs_total == 0) return std::nullopt;
  // Trimming stops at two samples, so even after a long pause an earlier one remains to measure
  // against. With a 3 s window, the sample from 0 s is dropped at 3.2 s.
  samples_.push_back({now, values.bytes_transferred});
  while (samples_.size() >= 3 && now - samples_.front().at > window_) samples_.pop_front();

  const TransferSample& oldest = samples_.front();
  const double span = std::chrono::duration<double>(now - oldest.at).count();
  double speed = 0.0;
  // Under one second of history the speed stays 0, which makes transfer_line leave out speed and
  // remaining time. After that, 2,000,000 bytes over 2.5 s gives 800,000 per second.
  if (span >= 1.0) speed = static_cast<double>(values.bytes_transferred - oldest.bytes_transferred) / span;
  return SampleOutput{transfer_fraction(values), transfer_line(values, speed)};
}

}  // namespace launcher::ui
