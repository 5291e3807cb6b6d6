// The update pass end to end against a loopback tenant: which phase table
// row each server answer leads to (history, error-log lines, dialogs,
// outcome) and what ends up on disk.
#include "shell/pass/update_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "support/fake_dialogs.h"
#include "support/scratch.h"
#include "support/tenant_fixture.h"
#include "update_pass_fixture.h"

namespace launcher::shell {
namespace {

using namespace test_fixture;

// Each test sets what the loopback tenant answers, runs the full pass on the calling thread and
// checks the final state against the disk, the log and the recorded dialogs. The answer to the
// launcher check decides the route: no update or a 404 leads on to the game files, a 5xx or a
// timeout skips them, and an offer leads to a dialog and perhaps a swap. Request counts on the
// tenant show which steps were really taken, as a history entry alone would not. Unless a test
// changes it, the dialogs answer "Hayır" and the game folder holds only the launcher.
TEST_F(UpdatePassTest, UpToDateLauncherUpdatesGameAndLaunches) {
  const auto state = run_pass();
  EXPECT_EQ(state.outcome, PassOutcome::launch_game());
  EXPECT_EQ(test::read_file(game_ / "velk.dylib"), "client library");
  EXPECT_EQ(test::read_file(game_ / "duskdata.bin"), "game data");
  EXPECT_EQ(state.status, "Oyun başlatılıyor...");

  const auto history = chronological(state);
  // Five entries are the least that keep the two checked at the front apart from the three at the
  // end, and they make end() - 3 valid. What lies between is left open.
  ASSERT_GE(history.size(), 5u);
  EXPECT_EQ(history.front(), (HistoryEntry{"Uygulama güncel.", HistoryKind::Check}));
  EXPECT_EQ(history[1], (HistoryEntry{"Oyun dosyaları kontrol ediliyor...", HistoryKind::Info}));
  const std::vector<HistoryEntry> tail(history.end() - 3, history.end());
  EXPECT_EQ(tail, (std::vector<HistoryEntry>{{"Kaynaklar temizleniyor...", HistoryKind::Info},
                                             {"Tüm dosyalar hazır!", HistoryKind::Check},
                                             {"Oyun başlatılıyor...", HistoryKind::Info}}));
  // A run without trouble leaves the error log empty; the history carries the normal steps.
  EXPECT_EQ(log(), "");
  EXPECT_TRUE(dialogs_.scripts().empty());
  // Without a window there is no branding record and no branding request.
  EXPECT_EQ(tenant_.count("/api/bootstrap/v3"), 0u);
}

TEST_F(UpdatePassTest, UnreachableCheckSkipsUpdateAndExplainsMissingFiles) {
  // A 503 counts as a server that could not be reached, so the game update is skipped too. With no
  // game files on disk the pass cannot launch and has to explain itself.
  tenant_.set_updater_answer(503, "");
  const auto state = run_pass();
  EXPECT_EQ(state.outcome, PassOutcome::exit());
  EXPECT_EQ(pack_requests(), 0u);
  EXPECT_TRUE(state.frozen_elapsed.has_value());
  EXPECT_TRUE(state.warning);
  EXPECT_EQ(
      state.status,
      "Güncelleme sunucusuna ulaşılamadı (HTTP 503)\nGüncelleme atlandı, oyun mevcut dosyalarla açılıyor...");
  // One failure gives two warnings with different wording: this one for the launcher check, the
  // next as the reason for skipping the game update. The log keeps the same split under two tags.
  EXPECT_TRUE(has(state, "Uygulama güncelleme kontrolü başarısız: HTTP 503", HistoryKind::Warning));
  EXPECT_TRUE(has(state, "Güncelleme sunucusuna ulaşılamadı (HTTP 503)", HistoryKind::Warning));
  EXPECT_TRUE(has(state, "Güncelleme atlandı, oyun mevcut dosyalarla açılıyor", HistoryKind::Warning));
  EXPECT_TRUE(has(state, "Kritik dosyalar eksik: velk.dylib, duskdata.bin", HistoryKind::Error));
  const std::string log_text = log();
  EXPECT_NE(log_text.find("] [SELF_UPDATE_CHECK] HTTP 503\r\n"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("] [UPDATE_SKIPPED] Güncelleme sunucusuna ulaşılamadı (HTTP 503)\r\n"),
            std::string::npos);

  const auto scripts = dialogs_.scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(
      scripts[0].find("\"Sunucuya Ulaşılamadı\" message \"Güncelleme sunucusuna ulaşılamadı (HTTP 503).\\n\\n"
                      "Oyunun çalışması için gerekli dosyalar eksik:\\nvelk.dylib, duskdata.bin\\n\\n"
                      "Lütfen internet bağlantınızı kontrol edip daha sonra tekrar deneyin.\" as warning"),
      std::string::npos)
      << scripts[0];
}

TEST_F(UpdatePassTest, UnreachableCheckWithGameOnDiskLaunches) {
  // With the files already in place the same kind of skip ends in a launch, without a dialog.
  install_game_files();
  tenant_.set_updater_answer(500, "");
  const auto state = run_pass();
  EXPECT_EQ(state.outcome, PassOutcome::launch_game());
  EXPECT_EQ(pack_requests(), 0u);
  EXPECT_TRUE(has(state, "Tüm dosyalar hazır!", HistoryKind::Check));
  EXPECT_TRUE(dialogs_.scripts().empty());
}

TEST_F(UpdatePassTest, TimedOutCheckSkipsUpdateWithoutCheckLogLine) {
  install_game_files();
  tenant_.delay_path("/api/client/v3/updater", std::chrono::seconds(3));
  PassSettings settings;
  // The deadline of 300 ms runs out long before the 3 s delay, so the timeout is reached without
  // waiting out the usual limit. The expected text still says 10 sn, because that number is fixed
  // wording and does not follow this setting.
  settings.self_update_deadline = std::chrono::milliseconds(300);
  const auto state = run_pass(settings);
  EXPECT_EQ(state.outcome, PassOutcome::launch_game());
  EXPECT_EQ(pack_requests(), 0u);
  const auto history = chronological(state);
  ASSERT_GE(history.size(), 3u);
  EXPECT_EQ(std::vector<HistoryEntry>(history.begin(), history.begin() + 3),
            (std::vector<HistoryEntry>{
                {"Uygulama güncelleme kontrolü zaman aşımına uğradı", HistoryKind::Warning},
                {"Güncelleme sunucusu 10 sn içinde yanıt vermedi", HistoryKind::Warning},
                {"Güncelleme atlandı, oyun mevcut dosyalarla açılıyor", HistoryKind::Warning},
            }));
  // A timeout is logged only as the reason for the skip, while an HTTP error also gets a line for
  // the check itself.
  EXPECT_EQ(log().find("[SELF_UPDATE_CHECK]"), std::string::npos);
  EXPECT_NE(log().find("[UPDATE_SKIPPED] Güncelleme sunucusu 10 sn içinde yanıt vermedi\r\n"),
            std::string::npos);
}

TEST_F(UpdatePassTest, RejectedCheckIsLoggedAndGameUpdates) {
  // Unlike a 5xx, a 404 shows that the server does answer. The check is logged as failed, but the
  // game files are still updated and no skip is recorded.
  tenant_.set_updater_answer(404, "");
  const auto state = run_pass();
  EXPECT_EQ(state.outcome, PassOutcome::launch_game());
  EXPECT_EQ(test::read_file(game_ / "velk.dylib"), "client library");
  EXPECT_TRUE(has(state, "Uygulama güncelleme kontrolü başarısız: HTTP 404", HistoryKind::Warning));
  EXPECT_NE(log().find("[SELF_UPDATE_CHECK] HTTP 404"), std::string::npos);
  EXPECT_EQ(log().find("[UPDATE_SKIPPED]"), std::string::npos);
}

TEST_F(UpdatePassTest, DeclinedOptionalUpdateEndsWithoutGameFiles) {
  // The fixture's answer "Hayır" declines this offer. Declining ends the whole pass, so neither
  // the launcher package nor the packs are requested.
  tenant_.set_updater_answer(200, test::TenantFixture::offer_answer("3.2", tenant_.package_url(), false));
  const auto state = run_pass();
  EXPECT_EQ(state.outcome, PassOutcome::exit());
  EXPECT_EQ(pack_requests(), 0u);
  EXPECT_EQ(tenant_.count("/launcher/client.zip"), 0u);
  EXPECT_EQ(chronological(state),
            (std::vector<HistoryEntry>{{"Uygulama güncellemesi mevcut: v3.2", HistoryKind::Update},
                                       {"Güncelleme reddedildi", HistoryKind::Warning}}));
  EXPECT_EQ(test::read_file(exe_), "old launcher");
}

TEST_F(UpdatePassTest, FailedLauncherDownloadFallsBackToGameUpdate) {
  tenant_.set_updater_answer(200, test::TenantFixture::offer_answer("4.0", tenant_.package_url(), true));
  const auto state = run_pass();  // no package published: 404
  EXPECT_EQ(state.outcome, PassOutcome::launch_game());
  EXPECT_TRUE(has(state, "Uygulama indiriliyor...", HistoryKind::Download));
  // rfind with position 0 matches only at the start of the text, so the entry is found by its
  // fixed beginning and the detail after "indirme: " may vary.
  const auto failure = std::find_if(state.history.begin(), state.history.end(), [](const HistoryEntry& e) {
    return e.text.rfind("Uygulama güncellemesi başarısız, mevcut sürümle devam ediliyor: indirme: ", 0) == 0;
  });
  ASSERT_NE(failure, state.history.end());
  EXPECT_EQ(failure->kind, HistoryKind::Warning);
  EXPECT_NE(log().find("[SELF_UPDATE_DOWNLOAD] indirme: "), std::string::npos);
  // The failed launcher update does not end the pass, even though it was mandatory: the game files
  // are still brought in.
  EXPECT_EQ(test::read_file(game_ / "duskdata.bin"), "game data");
  ASSERT_EQ(dialogs_.scripts().size(), 1u);  // the mandatory notice
}

TEST_F(UpdatePassTest, InstalledLauncherEndsWithRestart) {
  // The offer is optional, so the fixture's "Hayır" has to be replaced for the install to go
  // ahead.
  dialogs_.set_answer("button returned:Evet");
  tenant_.set_package(test::zip_with({{"client", "new launcher"}}));
  // 3.1.10 has to rank above 3.1.2, which the cancel tests serve as up to date. Compared part by
  // part 10 is greater than 2, while a plain text comparison would put "3.1.10" first and miss the
  // update.
  tenant_.set_updater_answer(200, test::TenantFixture::offer_answer("3.1.10", tenant_.package_url(), false));
  const auto state = run_pass();
  ASSERT_EQ(state.outcome.kind, PassOutcome::Kind::Restart);
  EXPECT_EQ(test::read_file(exe_), "new launcher");
  EXPECT_EQ(test::read_file(state.outcome.backup_path), "old launcher");
  EXPECT_EQ(pack_requests(), 0u);
}

TEST_F(UpdatePassTest, FileListThreadThatCrashesOrCannotStart) {
  install_game_files();
  // The server's velk.dylib now differs from the copy on disk, so its content after a run tells
  // whether the update took place.
  tenant_.set_game_files({{"velk.dylib", "client library v2"}, {"duskdata.bin", "game data"}});
  struct Case {
    const char* name;
    PassSettings settings;
    bool updated;  // else the run is skipped with the crash's reason
  };
  PassSettings crashes;
  // This spawner starts a thread but drops the job it was given, so no list is ever requested. The
  // failed check ends only that thread's work, and the pass has to go on without a list.
  crashes.spawn_file_list = [](platform::ThreadScope& scope, std::function<void()>) {
    return scope.spawn([] { LAUNCHER_CHECK(false, "file-list thread"); });
  };
  PassSettings refused;
  // EAGAIN is the error thread creation reports when the system has no resources for another
  // thread. Here the pass has to fetch the list itself.
  refused.spawn_file_list = [](platform::ThreadScope&, std::function<void()>) -> Result<std::size_t, int> {
    return err(EAGAIN);
  };
  // The order matters: the crash case expects the old velk.dylib, and the second case replaces it
  // with v2 in the same folder.
  const std::vector<Case> cases = {
      {"the thread crashes", crashes, false},
      {"no thread to be had: the list is fetched after the check", refused, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count carries over from case to case, so each one is measured from its own starting
    // value.
    const std::size_t lists_before = tenant_.count("/api/client/v3/filelist");
    const auto state = run_pass(c.settings);
    EXPECT_EQ(state.outcome, PassOutcome::launch_game());
    if (c.updated) {
      EXPECT_EQ(tenant_.count("/api/client/v3/filelist"), lists_before + 1);
      EXPECT_EQ(test::read_file(game_ / "velk.dylib"), "client library v2");
    } else {
      // A crash leads to a skip and not to a second attempt, so the count stays where it was.
      EXPECT_EQ(tenant_.count("/api/client/v3/filelist"), lists_before);
      EXPECT_EQ(test::read_file(game_ / "velk.dylib"), "client library");
      EXPECT_TRUE(
          has(state, "Sunucudan dosya listesi alınamadı (dosya listesi alinamadi)", HistoryKind::Warning));
      EXPECT_NE(log().find("[UPDATE_SKIPPED] Sunucudan dosya listesi alınamadı (dosya listesi alinamadi)"),
                std::string::npos)
          << log();
    }
  }
}

TEST_F(UpdatePassTest, FailedRunOffersErrorLog) {
  // One pack arrives and the other fails, which is what shows that the run places all of its files
  // or none.
  tenant_.fail_path("/packs/pack1.zip", 404);
  const auto state = run_pass();
  EXPECT_EQ(state.outcome, PassOutcome::failed());
  EXPECT_EQ(state.status, "Dosya güncellemesi başarısız.");
  EXPECT_TRUE(state.frozen_elapsed.has_value());
  EXPECT_TRUE(has(state, "Dosya güncellemesi başarısız!", HistoryKind::Error));
  // The pack that did arrive is staged, never placed: a failed run commits
  // nothing.
  EXPECT_EQ(tenant_.count("/packs/pack0.zip"), 1u);
  // The staged copy stays under _update after the failure, while the game folder itself is left
  // without either file.
  EXPECT_TRUE(fs::exists(game_ / "_update" / "velk.dylib.1" / "velk.dylib"));
  EXPECT_FALSE(fs::exists(game_ / "velk.dylib"));
  EXPECT_FALSE(fs::exists(game_ / "duskdata.bin"));
  const auto scripts = dialogs_.scripts();
  ASSERT_EQ(scripts.size(), 1u);
  // This dialog is a question with two buttons, and the fixture answers it with "Hayır".
  EXPECT_NE(scripts[0].find(
                "\"Güncelleme Başarısız\" message \"Bazı dosyalar güncellenemedi.\\n\\nHata logunu görmek "
                "ister misiniz?\" as warning buttons {\"Hayır\", \"Evet\"}"),
            std::string::npos)
      << scripts[0];
}

}  // namespace
}  // namespace launcher::shell
