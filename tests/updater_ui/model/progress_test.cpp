/*
 * Checks how progress reports become the state that the window draws. A test calls methods of a
 * reporter, then reads a snapshot of the state and, where it matters, the number of repaint calls.
 * Copies of a reporter share one state and one set of counters. Percent texts depend on LANG,
 * which is process-wide, so tests that expect a decimal sign set or unset it before reporting.
 */
#include "updater_ui/model/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

namespace launcher::ui {
namespace {

// The repaint callback holds its own shared pointer to the counter, so the counter lives as long
// as any copy of that callback. The counter must be declared before the reporter, whose
// initialiser copies the pointer.
struct Reporter {
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
  ProgressReporter reporter{ProgressState{}, [r = repaints] { r->fetch_add(1); }};

  // An empty snapshot is recorded as a failure and replaced by a default state, so the test goes
  // on without reading an empty optional. ASSERT_TRUE can't be used here, because it needs a
  // function that returns void.
  ProgressState state() const {
    auto s = reporter.snapshot();
    EXPECT_TRUE(s.has_value());
    return s ? *s : ProgressState{};
  }
};

TEST(ProgressState, FromAppearanceTakesWhatIsPresent) {
  const ProgressState defaults =
      ProgressState::from_appearance(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(defaults.title, "GÜNCELLEME SİSTEMİ");
  EXPECT_EQ(defaults.status, "Hazırlanıyor...");
  EXPECT_EQ(defaults.percent_text, "%0");
  EXPECT_EQ(defaults.count_text, "0 / 0");
  EXPECT_EQ(defaults.primary, (Rgb{227, 227, 227}));
  EXPECT_EQ(defaults.secondary, (Rgb{128, 144, 162}));
  EXPECT_EQ(defaults.accent, (Rgb{90, 106, 120}));

  // Each value falls back on its own: the missing secondary colour takes its default while its
  // neighbours keep what was given.
  const ProgressState s =
      ProgressState::from_appearance("Duskmoor", Rgb{1, 2, 3}, std::nullopt, Rgb{7, 8, 9});
  EXPECT_EQ(s.title, "Duskmoor");
  EXPECT_EQ(s.primary, (Rgb{1, 2, 3}));
  EXPECT_EQ(s.secondary, kDefaultSecondary);
  EXPECT_EQ(s.accent, (Rgb{7, 8, 9}));
}

TEST(ReportStatus, ClassifiesIntoAtMostOneHistoryEntry) {
  struct Case {
    const char* text;
    std::optional<HistoryEntry> entry;
  };
  // A repeated download prefix is reduced to one and the spaces around the file name go. Text that
  // matches no rule changes only the status line.
  const Case cases[] = {
      {"İndiriliyor: İndiriliyor:  pack01.zip ",
       HistoryEntry{"İndiriliyor: pack01.zip", HistoryKind::Download}},
      {"12 dosya kontrol ediliyor...", HistoryEntry{"12 dosya kontrol ediliyor...", HistoryKind::Info}},
      {"Tüm dosyalar güncel!", HistoryEntry{"Tüm dosyalar güncel!", HistoryKind::Check}},
      {"Güncelleme tamamlandı! Başarılı: 1, Başarısız: 2",
       HistoryEntry{"Güncelleme tamamlandı! Başarılı: 1, Başarısız: 2",
                    HistoryKind::Check}},  // first rule wins
      {"Kurulum başarısız", HistoryEntry{"Kurulum başarısız", HistoryKind::Error}},
      {"HATA: disk", HistoryEntry{"HATA: disk", HistoryKind::Error}},
      {"Dosyalar doğrulanıyor...", std::nullopt},
      {"Sunucuya ulaşılamadı", std::nullopt},
      {"indiriliyor: x", std::nullopt},  // case-sensitive
  };
  for (const Case& c : cases) {
    // A fresh reporter for each text, so the history can hold only what that text added.
    Reporter r;
    r.reporter.report_status(c.text);
    const ProgressState s = r.state();
    // The status keeps the text exactly as reported, repeated prefix and spaces included; only the
    // history entry is tidied.
    EXPECT_EQ(s.status, c.text);
    if (c.entry) {
      ASSERT_EQ(s.history.size(), 1u) << c.text;
      EXPECT_EQ(s.history.front(), *c.entry) << c.text;
    } else {
      EXPECT_TRUE(s.history.empty()) << c.text;
    }
  }
}

TEST(ReportStatus, ClearsTheWarningStyle) {
  Reporter r;
  // Both steps are needed: the warning must be seen set before its removal by an ordinary status
  // means anything.
  r.reporter.set_warning_status("Güncelleme atlandı");
  EXPECT_TRUE(r.state().warning);
  r.reporter.report_status("Başka bir durum");
  EXPECT_FALSE(r.state().warning);
  EXPECT_EQ(r.state().status, "Başka bir durum");
}

TEST(ReportCounts, FillsTheBarOnlyWithoutTransfer) {
  Reporter r;
  // Zero of zero has equal counts too, but it must not be taken for a finished run and fill the
  // bar.
  r.reporter.report_counts(0, 0);
  EXPECT_EQ(r.state().count_text, "0 / 0");
  EXPECT_EQ(r.state().percent_text, "%0");

  r.reporter.report_counts(5, 5);
  EXPECT_EQ(r.state().count_text, "5 / 5");
  EXPECT_EQ(r.state().progress, 1.0);
  // The full bar set from counts has no decimals, unlike the text from report_fraction.
  EXPECT_EQ(r.state().percent_text, "%100");

  Reporter busy;
  // A nonzero pack total marks a transfer. The count text still changes, but the bar is left
  // alone, so equal file counts can't show 100 percent while packs are outstanding.
  busy.reporter.counters().packs_total.store(5);
  busy.reporter.report_counts(5, 5);
  EXPECT_EQ(busy.state().count_text, "5 / 5");
  EXPECT_EQ(busy.state().progress, 0.0);
}

TEST(History, NewestFirstAndLimitedToHundred) {
  Reporter r;
  // 150 entries numbered 0 to 149 pass the limit of 100, so the oldest 50 are dropped and number
  // 50 is the last one kept.
  for (int i = 0; i < 150; ++i) r.reporter.add_history("entry " + std::to_string(i), HistoryKind::Info);
  const ProgressState s = r.state();
  ASSERT_EQ(s.history.size(), 100u);
  EXPECT_EQ(s.history.front().text, "entry 149");
  EXPECT_EQ(s.history.back().text, "entry 50");
}

TEST(ReportError, AddsErrorEntryAndTimedLogLine) {
  Reporter r;
  r.reporter.report_error("COMMIT_FAILED", "disk full");
  r.reporter.report_error("CHECK_FAILED", "Geçersiz dosya yolu: ../x");
  const ProgressState s = r.state();
  ASSERT_EQ(s.history.size(), 2u);
  // The first error is at index 1 because the history puts the newest first; the log text below
  // keeps the order of the reports.
  EXPECT_EQ(s.history[1], (HistoryEntry{"[COMMIT_FAILED] disk full", HistoryKind::Error}));
  auto log = r.reporter.error_log_text();
  ASSERT_TRUE(log.has_value());
  // The time of day isn't known in advance, so the pattern only limits it to 00:00:00 through
  // 23:59:59. The match covers the whole log, so an extra line or a missing CR LF fails.
  const std::regex line(
      R"(\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\] \[COMMIT_FAILED\] disk full\r\n)"
      R"(\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\] \[CHECK_FAILED\] Geçersiz dosya yolu: \.\./x\r\n)");
  EXPECT_TRUE(std::regex_match(*log, line)) << *log;
}

TEST(ReportFraction, SetsProgressBothWaysWithLocalePercent) {
  const char* old = std::getenv("LANG");
  // Copied before the first setenv, which may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  ::setenv("LANG", "en_US.UTF-8", 1);
  Reporter r;
  r.reporter.report_fraction(0.5f);
  EXPECT_EQ(r.state().percent_text, "%50.0");
  ::unsetenv("LANG");
  // Going from 0.5 down to 0.25 is allowed here, unlike with apply_sample. Both values are exact
  // in float, so the comparison with a double can be exact.
  r.reporter.report_fraction(0.25f);
  EXPECT_EQ(r.state().progress, 0.25);
  EXPECT_EQ(r.state().percent_text, "%25,0");
  if (old) ::setenv("LANG", saved.c_str(), 1);
}

TEST(ApplySample, NeverMovesTheBarBack) {
  ::unsetenv("LANG");
  Reporter r;
  r.reporter.apply_sample(0.6, "3,0 MB / 5,0 MB");
  // The lower fraction must not lower the bar or its percent text, but the byte line still follows
  // the newest sample.
  r.reporter.apply_sample(0.4, "2,0 MB / 5,0 MB");
  const ProgressState s = r.state();
  EXPECT_EQ(s.progress, 0.6);
  EXPECT_EQ(s.percent_text, "%60,0");
  EXPECT_EQ(s.bytes_line, "2,0 MB / 5,0 MB");
}

TEST(Reporter, FreezeOnceFinishResetAndBranding) {
  Reporter r;
  r.reporter.freeze_elapsed();
  const auto first = r.state().frozen_elapsed;
  ASSERT_TRUE(first.has_value());
  // Lets the clock move on, so a second freeze that measured again would give a different value.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r.reporter.freeze_elapsed();
  EXPECT_EQ(r.state().frozen_elapsed, first);

  r.reporter.finish(PassOutcome::failed());
  // The later outcome replaces the earlier one, unlike the frozen time, where the first call wins.
  r.reporter.finish(PassOutcome::restart("/backup"));
  EXPECT_EQ(r.state().outcome, PassOutcome::restart("/backup"));

  r.reporter.report_fraction(0.7f);
  // A reset may move the bar back, and its text is the initial "%0" without decimals.
  r.reporter.reset_progress();
  EXPECT_EQ(r.state().progress, 0.0);
  EXPECT_EQ(r.state().percent_text, "%0");

  r.reporter.apply_branding("Yeni", Rgb{1, 1, 1}, Rgb{2, 2, 2}, Rgb{3, 3, 3});
  EXPECT_EQ(r.state().title, "Yeni");
  EXPECT_EQ(r.state().accent, (Rgb{3, 3, 3}));
}

TEST(Reporter, CopiesShareStateAndRepaintFollowsChanges) {
  Reporter r;
  ProgressReporter copy = r.reporter;
  const int before = r.repaints->load();
  copy.set_status("Bir");
  EXPECT_EQ(r.state().status, "Bir");
  EXPECT_GT(r.repaints->load(), before);

  const int after_status = r.repaints->load();
  copy.append_log_line("only the log");
  EXPECT_EQ(r.repaints->load(), after_status);  // the log buffer is not drawn

  std::atomic<int> window_repaints{0};
  // The callback refers to a local variable, so it has to be removed again before that variable
  // goes out of scope. It replaces the earlier callback, and one report of counts calls it once.
  r.reporter.set_repaint([&] { window_repaints.fetch_add(1); });
  copy.report_counts(1, 2);
  EXPECT_EQ(window_repaints.load(), 1);
  r.reporter.set_repaint({});
  copy.report_counts(2, 2);  // no window: nothing to call
  // The same address shows that both reporters use one set of counters, not equal copies.
  EXPECT_EQ(&copy.counters(), &r.reporter.counters());
}

TEST(TransferCounters, ResetAllZeroesEverything) {
  TransferCounters c;
  c.bytes_done = 1;
  c.bytes_transferred = 2;
  c.bytes_total = 3;
  c.unpack_done = 4;
  c.unpack_total = 5;
  c.packs_done = 6;
  c.packs_total = 7;
  c.reset_all();
  // The values set above are all positive, so a single counter left out of the reset would keep
  // the sum above 0.
  EXPECT_EQ(c.bytes_done + c.bytes_transferred + c.bytes_total + c.unpack_done + c.unpack_total +
                c.packs_done + c.packs_total,
            0);
}

TEST(HistoryKind, Names) {
  EXPECT_EQ(history_kind_name(HistoryKind::Check), "check");
  EXPECT_EQ(history_kind_name(HistoryKind::Download), "download");
  EXPECT_EQ(history_kind_name(HistoryKind::Error), "error");
  EXPECT_EQ(history_kind_name(HistoryKind::Update), "update");
  EXPECT_EQ(history_kind_name(HistoryKind::Warning), "warning");
  EXPECT_EQ(history_kind_name(HistoryKind::Info), "info");
}

}  // namespace
}  // namespace launcher::ui
