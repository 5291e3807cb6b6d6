// The transfer sampler: byte line texts, speed over the 3-second window,
// cadence, and the progress fraction.
#include "updater_ui/model/sampler.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace launcher::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kKiB = 1 << 10;

// Keeps LANG unset during each test. If it was unset before, there is nothing to put back
// afterwards.
class SamplerTest : public ::testing::Test {
 protected:
  // Texts use the decimal comma (LANG unset).
  void SetUp() override {
    const char* lang = std::getenv("LANG");
    // The text is copied because unsetenv may invalidate the pointer.
    if (lang != nullptr) saved_ = lang;
    unsetenv("LANG");
  }
  void TearDown() override {
    if (saved_) setenv("LANG", saved_->c_str(), 1);
  }
  std::optional<std::string> saved_;
};

TEST_F(SamplerTest, SteadyDownloadShowsSpeedAndRemainingTime) {
  TransferSampler sampler;
  const Clock::time_point t0{};
  CounterValues c{.bytes_done = 0, .bytes_transferred = 0, .bytes_total = 5 * kMiB, .packs_total = 2};
  std::optional<SampleOutput> out;
  // 512 KiB a second, sampled every 200 ms for 4 seconds.
  for (int i = 0; i <= 20; ++i) {
    // Each step is a fifth of a second, so 512 KiB * i / 5 reaches 2 MiB at i = 20.
    const std::int64_t received = 512 * kKiB * i / 5;
    c.bytes_transferred = received;
    c.bytes_done = kMiB / 2 + received * 1 / 2;  // includes resumed bytes; never mind the mix
    if (i == 20) c.bytes_done = 3 * kMiB / 2;
    out = sampler.sample(t0 + i * 200ms, c);
    ASSERT_TRUE(out.has_value()) << i;
  }
  // Speed comes from bytes_transferred: 2048 KiB at 4 s less 512 KiB at 1 s, over 3 s, is 512 KiB
  // a second. Remaining time uses bytes_done: (5 - 1.5) MiB at that speed takes 7 s.
  EXPECT_EQ(out->bytes_line, "1,5 MB / 5,0 MB  ·  512 KB/sn  ·  ~7 sn kaldı");
  // Old samples are dropped: only the last 3 seconds remain.
  EXPECT_EQ(sampler.samples().size(), 16u);
  // A sample exactly 3 seconds old is still kept: steps 5 to 20 make 16 samples.
  EXPECT_EQ(sampler.samples().front().at, t0 + 5 * 200ms);
}

TEST_F(SamplerTest, FirstSecondHasNoSpeedAndCadenceIsKept) {
  TransferSampler sampler;
  const Clock::time_point t0{};
  CounterValues c{.bytes_done = kMiB, .bytes_transferred = kMiB, .bytes_total = 4 * kMiB, .packs_total = 1};
  auto first = sampler.sample(t0, c);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes_line, "1,0 MB / 4,0 MB");
  EXPECT_FALSE(sampler.sample(t0 + 199ms, c).has_value());  // not due yet
  // One more MiB has arrived, so a speed could be worked out; only the short span keeps it off the
  // line.
  c.bytes_transferred = 2 * kMiB;
  auto later = sampler.sample(t0 + 800ms, c);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->bytes_line, "1,0 MB / 4,0 MB");  // span 0.8 s < 1 s: speed unknown
}

TEST_F(SamplerTest, NoTransferMeansNoSampleButTheTurnIsTaken) {
  TransferSampler sampler;
  const Clock::time_point t0{};
  // Without a transfer nothing is stored, but the time of this call still starts the 200 ms wait.
  EXPECT_FALSE(sampler.sample(t0, CounterValues{}).has_value());
  EXPECT_TRUE(sampler.samples().empty());
  CounterValues c{.bytes_total = 10, .packs_total = 1};
  EXPECT_FALSE(sampler.sample(t0 + 100ms, c).has_value());  // the skipped turn still counts
  EXPECT_TRUE(sampler.sample(t0 + 200ms, c).has_value());
}

TEST_F(SamplerTest, LineEndings) {
  struct Case {
    const char* name;
    CounterValues c;
    double speed;
    const char* want;
  };
  // The unpacking note needs all bytes present and packs still open. Speed and remaining time need
  // bytes left and a speed above 0. In the last case only the displayed speed is cut: 104857600 /
  // 1023.9 is about 102410 s, or 28 sa 26 dk, while dividing by 1023 would give 28 dk.
  const Case cases[] = {
      {"unpacking after the last byte",
       {.bytes_done = 2048, .bytes_total = 2048, .packs_done = 1, .packs_total = 3},
       0,
       "2 KB / 2 KB  ·  dosyalar açılıyor"},
      {"all packs done",
       {.bytes_done = 2048, .bytes_total = 2048, .packs_done = 3, .packs_total = 3},
       100,
       "2 KB / 2 KB"},
      {"bytes remain, no speed",
       {.bytes_done = 1000, .bytes_total = 2048, .packs_done = 0, .packs_total = 3},
       0,
       "1000 B / 2 KB"},
      {"done above total is shown as total",
       {.bytes_done = 3000, .bytes_total = 2048, .packs_done = 1, .packs_total = 3},
       0,
       "2 KB / 2 KB  ·  dosyalar açılıyor"},
      {"speed truncated to whole bytes",
       {.bytes_done = 0, .bytes_total = 100 * kMiB, .packs_total = 1},
       1023.9,
       "0 B / 100,0 MB  ·  1023 B/sn  ·  ~28 sa 26 dk kaldı"},
  };
  for (const Case& c : cases) EXPECT_EQ(transfer_line(c.c, c.speed), c.want) << c.name;
}

TEST_F(SamplerTest, Fraction) {
  struct Case {
    const char* name;
    CounterValues c;
    double want;
  };
  // Unpacked bytes weigh 3 percent of downloaded ones: 50 + 100 * 0.03 = 53 of 100 + 1000 * 0.03 =
  // 130. Unpacking is capped at its total, so 2000 of 1000 counts as 1000. Packs are counted only
  // when there are no byte totals.
  const Case cases[] = {
      {"bytes and unpacking",
       {.bytes_done = 50, .bytes_total = 100, .unpack_done = 100, .unpack_total = 1000},
       53.0 / 130.0},
      {"unpack done above total is capped",
       {.bytes_done = 100, .bytes_total = 100, .unpack_done = 2000, .unpack_total = 1000},
       1.0},
      {"no byte totals: pack count", {.packs_done = 1, .packs_total = 4}, 0.25},
      {"negative mix clamps to 0", {.bytes_done = -5, .bytes_total = 100}, 0.0},
  };
  // The weighting isn't exact in binary, so the comparison allows a few units in the last place.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(transfer_fraction(c.c), c.want) << c.name;
}

}  // namespace
}  // namespace launcher::ui
