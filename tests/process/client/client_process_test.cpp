// The launcher executable end to end, without a display: a copy of the test
// variant in a scratch game folder, a loopback tenant behind the variant's
// fixed port, a recording stand-in for the dialog interpreter and a stand-in
// game client library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "port_forwarder.h"
#include "support/scratch.h"
#include "support/tenant_fixture.h"

namespace launcher::test {
namespace {

namespace fs = std::filesystem;

// The package entry that stands in for a newer launcher: it records its
// arguments next to itself.
constexpr std::string_view kNewLauncher =
    "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$(dirname \"$0\")/restarted.tmp\"\n"
    "mv \"$(dirname \"$0\")/restarted.tmp\" \"$(dirname \"$0\")/restarted.txt\"\n";

// Runs the launcher as a child process, so a test can judge it only by its exit status, the files
// it leaves, the recorded dialogs and the requests counted by the tenant. Googletest builds a new
// fixture for each test, which gives each one its own game folder and its own counts.
class ClientProcessTest : public ::testing::Test {
 protected:
  // The forwarder takes its target from tenant_.port(), which works because tenant_ is declared,
  // and so constructed, before forwarder_.
  ClientProcessTest() : forwarder_(CLIENT_TEST_PORT, tenant_.port()) {
    game_ = dir_ / "game";
    exe_ = game_ / "Duskmoor";
    fs::create_directories(game_);
    fs::copy_file(CLIENT_VARIANT_EXE, exe_);
    fs::permissions(exe_, fs::perms(0755));
    // Read before any run, so that update tests can compare the backup or the restored executable
    // with the bytes that were there at first.
    original_ = read_file(exe_);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("FAKE_DIALOG_LOG", (dir_ / "dialogs.log").c_str(), 1);
    ::setenv("APPDATA", (dir_ / "appdata").c_str(), 1);
    // The environment belongs to the whole test process and outlives a fixture, so an answer set
    // by an earlier test must be overwritten here.
    answer("");
    tenant_.set_game_files({{"velk.dylib", read_file(VELK_FIXTURE)}, {"duskdata.bin", "game data"}});
  }

  // Takes effect for launchers started afterwards and stays until the next call, so a test calls
  // it before run(). One answer serves every dialog of that run.
  static void answer(const char* text) { ::setenv("FAKE_DIALOG_ANSWER", text, 1); }

  // A launcher that cannot be started is recorded as a failure here, but the test goes on with
  // whatever exit status the result holds.
  int run(const std::vector<std::string>& args = {}) {
    const auto out = platform::run_process(exe_, args);
    EXPECT_TRUE(out.started);
    return out.exit_status;
  }

  std::vector<std::string> dialogs() const { return read_records(dir_ / "dialogs.log"); }

  // Looks for the needle inside each record, so a test can name just the title and the start of
  // the message and leave out the buttons.
  bool dialog_shown(std::string_view needle) const {
    for (const auto& d : dialogs()) {
      if (d.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::string game_start() const { return read_file(game_ / "game_started.txt"); }
  // Adds up both packs over the whole test. A fresh install brings it to 2, and a later run that
  // downloads nothing leaves it at 2.
  std::size_t pack_requests() const {
    return tenant_.count("/packs/pack0.zip") + tenant_.count("/packs/pack1.zip");
  }

  // Polls up to 300 times with 10 ms between tries, about three seconds. The last check decides
  // the result, so a file that appears during the final sleep still counts.
  static bool wait_for(const fs::path& p) {
    for (int i = 0; i < 300 && !fs::exists(p); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(p);
  }

  // Members are destroyed in reverse order: the forwarder stops its relays first, then the tenant
  // goes, and the scratch folder outlives both.
  ScratchDir dir_;
  TenantFixture tenant_;
  PortForwarder forwarder_;
  fs::path game_;
  fs::path exe_;
  std::string original_;
};

// The whole expected content of "game_started.txt". It is compared for equality, so an extra
// argument reaching the game would fail the test.
const std::string kGameArgs = std::string("-server_slug\n") + CLIENT_TEST_SLUG + "\nslot9=1 slot14=1\n";

// The first run is given "--ignored", yet the game's record must equal kGameArgs: the launcher's
// own arguments are not passed on to the game.
TEST_F(ClientProcessTest, FreshInstallStartsGameThenSecondRunDownloadsNothing) {
  // Started from another working directory: everything lands next to the
  // executable all the same.
  EXPECT_EQ(run({"--ignored"}), 0);
  EXPECT_EQ(game_start(), kGameArgs);
  EXPECT_EQ(read_file(game_ / "duskdata.bin"), "game data");
  EXPECT_TRUE(fs::exists(game_ / ".client.lock"));
  EXPECT_EQ(pack_requests(), 2u);
  EXPECT_TRUE(dialogs().empty());

  // Removed so that the record checked next can only come from the second run.
  fs::remove(game_ / "game_started.txt");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(game_start(), kGameArgs);
  // The count covers both runs, so a total that is still 2 means the second run asked for no pack.
  EXPECT_EQ(pack_requests(), 2u);
  EXPECT_FALSE(fs::exists(game_ / "_update"));
}

TEST_F(ClientProcessTest, MandatoryUpdateSwapsAndRestartsWithArguments) {
  tenant_.set_package(zip_with({{"client", std::string(kNewLauncher)}}));
  tenant_.set_updater_answer(200, TenantFixture::offer_answer("3.2", tenant_.package_url(), true));
  // An argument with a space and an empty one show that the restart keeps argument boundaries.
  // Joined and split again, "two words" would become two entries and "" would vanish.
  EXPECT_EQ(run({"first", "two words", ""}), 0);
  // The launcher does not wait for its replacement, so the file may appear after run() returns.
  // The script writes a temporary file and renames it, so once "restarted.txt" exists its content
  // is complete.
  ASSERT_TRUE(wait_for(game_ / "restarted.txt"));
  EXPECT_EQ(read_file(game_ / "restarted.txt"), "[first][two words][]");
  EXPECT_EQ(read_file(exe_), kNewLauncher);
  bool backup_found = false;
  // Just the start of the backup's name is fixed here, so the search takes any file beginning with
  // "Duskmoor." whose bytes equal the original executable.
  for (const auto& e : fs::directory_iterator(game_ / "_update" / "_old")) {
    backup_found = backup_found || (e.path().filename().string().rfind("Duskmoor.", 0) == 0 &&
                                    read_file(e.path()) == original_);
  }
  EXPECT_TRUE(backup_found);
  EXPECT_TRUE(dialog_shown(
      "\"Zorunlu Güncelleme Mevcut\" message \"Yeni bir sürüm mevcut: 3.2\\nKullandığınız sürüm: "
      "3.1.2.0\\n\\nBu güncelleme zorunludur."));
  // A run that hands over to a new launcher ends there: it fetches no packs and starts no game.
  EXPECT_EQ(pack_requests(), 0u);
  EXPECT_FALSE(fs::exists(game_ / "game_started.txt"));
}

TEST_F(ClientProcessTest, DeclinedOptionalUpdateEndsWithoutGame) {
  answer("button returned:Hayır");
  tenant_.set_package(zip_with({{"client", std::string(kNewLauncher)}}));
  tenant_.set_updater_answer(200, TenantFixture::offer_answer("3.1.10", tenant_.package_url(), false));
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(dialog_shown("\"Güncelleme Mevcut\" message \"Yeni bir sürüm mevcut: 3.1.10\\n"));
  // Declining must come before the download, so the package is never requested.
  EXPECT_EQ(tenant_.count("/launcher/client.zip"), 0u);
  EXPECT_EQ(pack_requests(), 0u);
  EXPECT_FALSE(fs::exists(game_ / "game_started.txt"));
  EXPECT_EQ(read_file(exe_), original_);
}

TEST_F(ClientProcessTest, RestartFailureRestoresOldLauncher) {
  answer("button returned:Evet");
  // The package unpacks well, but its content cannot be executed. The failure therefore comes at
  // the restart, after the swap, and the old executable has to be put back.
  tenant_.set_package(zip_with({{"client", "not a program"}}));
  tenant_.set_updater_answer(200, TenantFixture::offer_answer("4", tenant_.package_url(), false));
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(read_file(exe_), original_);
  EXPECT_FALSE(fs::exists(game_ / "Duskmoor.exe.failed"));
  EXPECT_TRUE(dialog_shown("\"Hata\" message \"Yeni sürüm başlatılamadı: "));
  EXPECT_FALSE(fs::exists(game_ / "game_started.txt"));
}

// A 503 answer counts as an unreachable server: the user is told, no packs are fetched, and the
// game starts only if its files are already there. Compare RejectedCheckStillUpdatesGame, where a
// 404 lets the game update go on.
TEST_F(ClientProcessTest, UnreachableCheckSkipsUpdate) {
  tenant_.set_updater_answer(503, "");
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(
      dialog_shown("\"Sunucuya Ulaşılamadı\" message \"Güncelleme sunucusuna ulaşılamadı (HTTP 503).\\n\\n"
                   "Oyunun çalışması için gerekli dosyalar eksik:\\nvelk.dylib, duskdata.bin"));
  EXPECT_FALSE(fs::exists(game_ / "game_started.txt"));

  // With the game on disk the skipped update still lets the game start.
  fs::copy_file(VELK_FIXTURE, game_ / "velk.dylib");
  // Differs from the tenant's "game data", so finding it unchanged afterwards shows that the file
  // was not updated.
  write_file(game_ / "duskdata.bin", "old data");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(game_start(), kGameArgs);
  EXPECT_EQ(read_file(game_ / "duskdata.bin"), "old data");
  EXPECT_EQ(pack_requests(), 0u);
  // The log still holds the first run's dialog, so a total of one means the second run showed
  // none.
  EXPECT_EQ(dialogs().size(), 1u);
}

TEST_F(ClientProcessTest, RejectedCheckStillUpdatesGame) {
  tenant_.set_updater_answer(404, "");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(game_start(), kGameArgs);
  EXPECT_EQ(pack_requests(), 2u);
  EXPECT_TRUE(dialogs().empty());
}

TEST_F(ClientProcessTest, FailedRunSavesErrorLogOnRequest) {
  answer("button returned:Evet");
  tenant_.fail_path("/packs/pack1.zip", 404);
  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(fs::exists(game_ / "game_started.txt"));
  EXPECT_TRUE(dialog_shown("\"Güncelleme Başarısız\" message \"Bazı dosyalar güncellenemedi."));
  const fs::path folder = dir_ / "appdata" / "Tavrik" / CLIENT_TEST_SLUG;
  // Must stop the test on failure, because the directory iterator below throws when the folder is
  // missing.
  ASSERT_TRUE(fs::is_directory(folder));
  // The log's file name is not assumed: the content of everything in the folder is joined and
  // searched.
  std::string saved;
  for (const auto& e : fs::directory_iterator(folder)) saved += read_file(e.path());
  EXPECT_NE(saved.find("[DOWNLOAD_FAILED_duskdata.bin] HTTP 404"), std::string::npos) << saved;
  EXPECT_TRUE(dialog_shown("\"Hata Logu\" message \"Hata logu kaydedildi:"));
}

// A game folder that refuses writes (a disk image, a locked install): the
// lock file cannot be created and "error.log" cannot go there either. The
// user is told which folder it is; the record goes where it can.
TEST_F(ClientProcessTest, UnwritableGameFolderIsNamedInACriticalDialog) {
  // Writable for whoever runs the launcher.
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared / "appdata");
  // Permissions are set explicitly because the umask may have narrowed those of the new folders,
  // and the launcher may run as another user.
  for (const fs::path& p : {shared, shared / "appdata"}) fs::permissions(p, fs::perms::all);
  ::setenv("FAKE_DIALOG_LOG", (shared / "dialogs.log").c_str(), 1);
  ::setenv("APPDATA", (shared / "appdata").c_str(), 1);
  const fs::perms read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  // The parent stays readable and searchable for everyone, so that another user can still reach
  // the executable and the shared folder.
  fs::permissions(dir_.path(), read_only | fs::perms::owner_write);
  fs::permissions(game_, read_only);

  // Permissions do not stop root: then the launcher runs as "nobody".
  fs::path program = exe_;
  std::vector<std::string> args;
  if (::geteuid() == 0) {
    program = "/usr/bin/setpriv";
    // setpriv changes user and group, drops the supplementary groups and then executes the
    // launcher, so root's exemption from permission checks is gone.
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", exe_.string()};
  }
  const auto out = platform::run_process(program, args, std::chrono::seconds(50));
  // Write permission returns before the first assertion that can leave the test, so the scratch
  // folder can be cleaned up in any case.
  fs::permissions(game_, fs::perms::owner_all, fs::perm_options::add);
  ASSERT_TRUE(out.started);
  EXPECT_EQ(out.exit_status, 0);

  // The full list is compared, so this must be the only dialog. The path is made canonical because
  // the message names the folder with symbolic links resolved.
  EXPECT_EQ(read_records(shared / "dialogs.log"),
            (std::vector<std::string>{"display alert \"Hata\" message \"Oyun klasörüne yazılamıyor:\\n" +
                                      fs::canonical(game_).string() +
                                      "\\n\\nLütfen klasörün yazma izinlerini kontrol edin.\" as critical "
                                      "buttons {\"Tamam\"} default button \"Tamam\""}));
  EXPECT_FALSE(fs::exists(game_ / ".client.lock"));
  EXPECT_FALSE(fs::exists(game_ / "error.log"));
  EXPECT_EQ(
      read_file(shared / "appdata" / "Tavrik" / CLIENT_TEST_SLUG / "error.log"),
      std::string("Mutex oluşturulamadı (Global\\") + CLIENT_TEST_SLUG + "Client_Mutex): Win32 hata 13");
  // The launcher gives up at the lock, before it asks for an update.
  // SecondLauncherIsRefusedWhileFirstHoldsLock relies on the same order.
  EXPECT_EQ(tenant_.count("/api/client/v3/updater"), 0u);
}

TEST_F(ClientProcessTest, SecondLauncherIsRefusedWhileFirstHoldsLock) {
  // The first launcher holds the lock while it waits for a slow answer.
  tenant_.delay_path("/api/client/v3/updater", std::chrono::milliseconds(1500));
  std::thread first([this] { EXPECT_EQ(run(), 0); });
  // Waits up to about two seconds for the first launcher's request. Once that is counted the lock
  // is held, and the delayed answer leaves 1.5 seconds for the second launcher to run into it.
  for (int i = 0; i < 400 && tenant_.count("/api/client/v3/updater") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(run(), 0);
  // Still one request: the refused launcher never asked.
  EXPECT_EQ(tenant_.count("/api/client/v3/updater"), 1u);
  EXPECT_EQ(dialogs(),
            (std::vector<std::string>{"display alert \"Uyarı\" message \"İstemci zaten çalışıyor!\" as "
                                      "warning buttons {\"Tamam\"} default button \"Tamam\""}));
  // The first launcher starts the game only after the delayed answer, so its record can be read
  // only once the thread has ended.
  first.join();
  EXPECT_EQ(game_start(), kGameArgs);
}

}  // namespace
}  // namespace launcher::test
