// The launcher executable's start-up records: a lock file that cannot be
// opened ends the run through "error.log" alone, and a run without a display
// records why the window could not open and still plays.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os.h"
#include "port_forwarder.h"
#include "support/scratch.h"
#include "support/tenant_fixture.h"

namespace launcher::test {
namespace {

namespace fs = std::filesystem;

class ClientConformanceTest : public ::testing::Test {
 protected:
  ClientConformanceTest() : forwarder_(CLIENT_TEST_PORT, tenant_.port()) {
    game_ = dir_ / "game";
    exe_ = game_ / "Duskmoor";
    fs::create_directories(game_);
    fs::copy_file(CLIENT_VARIANT_EXE, exe_);
    fs::permissions(exe_, fs::perms(0755));
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("FAKE_DIALOG_LOG", (dir_ / "dialogs.log").c_str(), 1);
    ::setenv("FAKE_DIALOG_ANSWER", "", 1);
    ::setenv("APPDATA", (dir_ / "appdata").c_str(), 1);
    tenant_.set_game_files({{"velk.dylib", read_file(VELK_FIXTURE)}, {"duskdata.bin", "game data"}});
  }

  // Started from the scratch folder, not the game folder.
  int run() {
    const auto out = platform::run_process(exe_, {});
    EXPECT_TRUE(out.started);
    return out.exit_status;
  }

  ScratchDir dir_;
  TenantFixture tenant_;
  PortForwarder forwarder_;
  fs::path game_;
  fs::path exe_;
};

TEST_F(ClientConformanceTest, LockFileThatCannotBeOpenedEndsTheRunThroughErrorLogOnly) {
  fs::create_directories(game_ / ".client.lock");  // opening it for writing fails: EISDIR
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(read_file(game_ / "error.log"), "Mutex oluşturulamadı (Global\\" + std::string(CLIENT_TEST_SLUG) +
                                                "Client_Mutex): Win32 hata " + std::to_string(EISDIR));
  EXPECT_FALSE(fs::exists(dir_ / "dialogs.log"));
  EXPECT_TRUE(tenant_.requests().empty());
  EXPECT_FALSE(fs::exists(game_ / "game_started.txt"));
}

TEST_F(ClientConformanceTest, RunWithoutDisplayRecordsTheWindowFailureAndStillPlays) {
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(
      read_file(game_ / "game_started.txt").rfind("-server_slug\n" + std::string(CLIENT_TEST_SLUG) + "\n", 0),
      0u);
  const std::string fatal = read_file(game_ / "error.log");
  EXPECT_EQ(fatal.rfind("Güncelleme penceresi açılamadı: ", 0), 0u) << fatal;
  EXPECT_GT(fatal.size(), std::string("Güncelleme penceresi açılamadı: ").size());
  EXPECT_FALSE(fs::exists(dir_ / "dialogs.log"));
}

}  // namespace
}  // namespace launcher::test
