// The update pass's routing of the cases the other pass tests leave out: an
// answer without the required fields, update runs that end `skipped` (empty
// or unobtainable file list), a mandatory update that installs, and a run
// that the user cancelled before it began.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/pass/update_pass.h"
#include "support/fake_dialogs.h"
#include "support/scratch.h"
#include "support/tenant_fixture.h"
#include "update_pass_fixture.h"

namespace launcher::shell {
namespace {

using namespace test_fixture;

// Each test sets up a tenant answer, runs the pass to its end and compares the final state, the
// error log, the dialog scripts and the disk. Most use the shared fixture, but the table of
// skipped runs builds its own folder, dialogs, tenant and reporter for each case and calls the
// pass directly. Many checks compare history by position, oldest entry first, because the order of
// the entries shows which route the pass took.
class UpdatePassConformanceTest : public UpdatePassTest {};

TEST_F(UpdatePassConformanceTest, AnswerWithoutUrlIsACheckFailureAndTheGameUpdates) {
  // The answer arrives with status 200 but has no url, so it cannot be used as an offer however
  // high its version is. Unlike a 503, this failure does not stop the game update.
  tenant_.set_updater_answer(200, "<version>9.0</version>");
  const auto state = run_pass();
  EXPECT_EQ(state.outcome, PassOutcome::launch_game());
  EXPECT_EQ(test::read_file(game_ / "duskdata.bin"), "game data");
  const auto history = chronological(state);
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history[0], (HistoryEntry{"Uygulama güncelleme kontrolü başarısız: güncelleme bilgisi okunamadı",
                                      HistoryKind::Warning}));
  // The game check directly after the warning shows that no skip entry came between them.
  EXPECT_EQ(history[1], (HistoryEntry{"Oyun dosyaları kontrol ediliyor...", HistoryKind::Info}));
  EXPECT_NE(log().find("] [SELF_UPDATE_CHECK] güncelleme bilgisi okunamadı\r\n"), std::string::npos) << log();
  EXPECT_EQ(log().find("[UPDATE_SKIPPED]"), std::string::npos);
  EXPECT_TRUE(dialogs_.scripts().empty());
}

// A run that returns `skipped` ends exactly like a skipped check: the reason
// is recorded, then either the ready sequence or the missing-files dialog.
TEST_F(UpdatePassConformanceTest, SkippedRunFollowsTheSkipProcedure) {
  struct Case {
    const char* name;
    bool empty_list;  // otherwise the file list answers 404
    bool game_on_disk;
    std::string reason;
  };
  const Case cases[] = {
      {"empty list, game present", true, true, "Sunucudan boş dosya listesi geldi"},
      {"empty list, game missing", true, false, "Sunucudan boş dosya listesi geldi"},
      {"list refused, game present", false, true, "Sunucudan dosya listesi alınamadı (HTTP 404)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh objects for each case, so files, recorded dialogs and log lines of one case cannot
    // satisfy the checks of another.
    test::ScratchDir dir;
    test::FakeDialogs dialogs(dir.path(), "");
    test::TenantFixture tenant;
    if (c.empty_list) {
      tenant.set_game_files({});
    } else {
      tenant.fail_path("/api/client/v3/filelist", 404);
    }
    const fs::path game = dir / "game";
    fs::create_directories(game);
    if (c.game_on_disk) {
      for (const auto& f : kGame) test::write_file(game / f.name, f.data);
    }
    ui::ProgressReporter reporter(ui::ProgressState{}, {});
    run_update_pass(PassContext{tenant.url(), game, game / "launcher", std::nullopt, reporter,
                                std::make_shared<std::atomic<bool>>(false),
                                std::make_shared<ui::LogoSlot>()});
    const auto state = reporter.snapshot().value();
    const auto log_text = reporter.error_log_text().value();

    const auto history = chronological(state);
    const auto at = std::find(history.begin(), history.end(), HistoryEntry{c.reason, HistoryKind::Warning});
    // Both assertions guard the dereference of at + 1 below: the reason must be present and must
    // not be the last entry.
    ASSERT_NE(at, history.end());
    ASSERT_NE(at + 1, history.end());
    // The skip notice has to follow its reason immediately, not merely appear somewhere later.
    EXPECT_EQ(*(at + 1),
              (HistoryEntry{"Güncelleme atlandı, oyun mevcut dosyalarla açılıyor", HistoryKind::Warning}));
    EXPECT_NE(log_text.find("] [UPDATE_SKIPPED] " + c.reason + "\r\n"), std::string::npos) << log_text;

    if (c.game_on_disk) {
      EXPECT_EQ(state.outcome, PassOutcome::launch_game());
      EXPECT_EQ(history.back(), (HistoryEntry{"Oyun başlatılıyor...", HistoryKind::Info}));
      EXPECT_TRUE(dialogs.scripts().empty());
    } else {
      EXPECT_EQ(state.outcome, PassOutcome::exit());
      EXPECT_TRUE(state.frozen_elapsed.has_value());
      EXPECT_TRUE(state.warning);
      // The status joins the reason and the notice with a line break, and its notice ends in "..."
      // while the history entry has no dots.
      EXPECT_EQ(state.status, c.reason + "\nGüncelleme atlandı, oyun mevcut dosyalarla açılıyor...");
      // The tenant served an empty list in this case, so the missing names cannot have come from
      // the server's answer.
      EXPECT_EQ(history.back(),
                (HistoryEntry{"Kritik dosyalar eksik: velk.dylib, duskdata.bin", HistoryKind::Error}));
      const auto scripts = dialogs.scripts();
      ASSERT_EQ(scripts.size(), 1u);
      // The whole script is compared. The doubled backslashes stand for a literal \n inside the
      // AppleScript string, which osascript turns into a line break, and the full stop after the
      // reason belongs to the dialog text only.
      EXPECT_EQ(scripts[0],
                "display alert \"Sunucuya Ulaşılamadı\" message \"" + c.reason +
                    ".\\n\\nOyunun çalışması için gerekli dosyalar eksik:\\nvelk.dylib, duskdata.bin"
                    "\\n\\nLütfen internet bağlantınızı kontrol edip daha sonra tekrar deneyin.\" as "
                    "warning buttons {\"Tamam\"} default button \"Tamam\"");
    }
  }
}

TEST_F(UpdatePassConformanceTest, MandatoryUpdateIsAnnouncedThenInstalledAndEndsWithRestart) {
  tenant_.set_package(test::zip_with({{"client", "new launcher"}}));
  // The fixture's dialogs answer "Hayır", which would decline an optional offer. The install going
  // ahead shows that a mandatory one does not depend on the answer.
  tenant_.set_updater_answer(200, test::TenantFixture::offer_answer("3.2", tenant_.package_url(), true));
  const auto state = run_pass();
  // The backup path read below belongs to a restart outcome, so the test stops here on any other
  // kind.
  ASSERT_EQ(state.outcome.kind, PassOutcome::Kind::Restart);
  EXPECT_EQ(test::read_file(exe_), "new launcher");
  EXPECT_EQ(test::read_file(state.outcome.backup_path), "old launcher");
  // Comparing the full history also proves that no game file step was recorded after the launcher
  // download.
  EXPECT_EQ(chronological(state),
            (std::vector<HistoryEntry>{{"Uygulama güncellemesi mevcut: v3.2", HistoryKind::Update},
                                       {"Uygulama indiriliyor...", HistoryKind::Download}}));
  EXPECT_FALSE(fs::exists(game_ / "_update" / "_self"));
  // The restart comes before the game update, so neither pack may have been requested.
  EXPECT_EQ(tenant_.count("/packs/pack0.zip") + tenant_.count("/packs/pack1.zip"), 0u);
  const auto scripts = dialogs_.scripts();
  ASSERT_EQ(scripts.size(), 1u);  // a notice, not a question
  // A single "Tamam" button leaves the user nothing to decline.
  EXPECT_NE(scripts[0].find("\" as informational buttons {\"Tamam\"} default button \"Tamam\""),
            std::string::npos)
      << scripts[0];
}

TEST_F(UpdatePassConformanceTest, CancelledRunEndsWithExitAndPlacesNothing) {
  const auto state = run_pass({}, /*cancelled=*/true);
  EXPECT_EQ(state.outcome, PassOutcome::exit());
  EXPECT_EQ(state.status, "İşlem iptal edildi.");
  EXPECT_TRUE(state.frozen_elapsed.has_value());
  EXPECT_FALSE(has(state, "Tüm dosyalar hazır!", HistoryKind::Check));
  // The game files were never installed in this test, so the file could only exist if the
  // cancelled pass had placed it.
  EXPECT_FALSE(fs::exists(game_ / "duskdata.bin"));
  EXPECT_TRUE(dialogs_.scripts().empty());
}

}  // namespace
}  // namespace launcher::shell
