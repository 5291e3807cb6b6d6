// The pass without a window against a loopback tenant: what it returns for
// each outcome and what becomes of the instance lock it was handed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell/instance_lock.h"
#include "support/fake_dialogs.h"
#include "support/scratch.h"
#include "support/tenant_fixture.h"
#include "updater_ui/windowless.h"

namespace launcher::ui {
namespace {

namespace fs = std::filesystem;
using shell::InstanceLockResult;

// Drives run_without_window with a real lock descriptor, scripted dialog answers and a tenant
// serving these two files, then checks the returned result and the files on disk. The fixture
// takes the lock, passes its descriptor in, and afterwards probes the lock by trying to take it
// again. A probe that reports Locked therefore means the pass let go of it.
const std::vector<test::GameFile> kGame = {{"velk.dylib", "client library"}, {"duskdata.bin", "game data"}};

class WindowlessTest : public ::testing::Test {
 protected:
  // The scripted answer declines by default, so a test that wants an update accepted has to change
  // it. The placeholder launcher gives the later backup check known contents to compare.
  WindowlessTest() : dialogs_(dir_.path(), "button returned:Hayır") {
    game_ = dir_ / "game";
    fs::create_directories(game_);
    test::write_file(game_ / "launcher", "old launcher");
    tenant_.set_game_files(kGame);
  }

  WindowResult run(int lock_fd) {
    return run_without_window(WorkerArgs{tenant_.url(), game_, game_ / "launcher"}, lock_fd);
  }

  // The caller owns the returned descriptor and must hand it to run() or close it.
  int take_lock() {
    const auto lock = shell::acquire_instance_lock(game_);
    EXPECT_EQ(lock.kind, InstanceLockResult::Kind::Locked);
    return lock.lock_fd;
  }
  // Closes whatever it acquired straight away, so that the probe itself does not keep the lock and
  // spoil the next take_lock().
  InstanceLockResult::Kind lock_state() {
    const auto lock = shell::acquire_instance_lock(game_);
    shell::close_lock_fd(lock.lock_fd);
    return lock.kind;
  }

  // Declared before dialogs_ because the constructor passes dir_.path() to it, and members are
  // initialised in declaration order.
  test::ScratchDir dir_;
  test::FakeDialogs dialogs_;
  test::TenantFixture tenant_;
  fs::path game_;
};

TEST_F(WindowlessTest, ReadyPassHandsBackTheStillHeldLock) {
  const int fd = take_lock();
  const WindowResult result = run(fd);
  ASSERT_EQ(result.kind, WindowResult::Kind::LaunchGame);
  EXPECT_EQ(result.lock_fd, fd);
  EXPECT_EQ(test::read_file(game_ / "duskdata.bin"), "game data");
  // A second attempt is refused even within this process, which shows that the returned descriptor
  // still holds the lock.
  EXPECT_EQ(lock_state(), InstanceLockResult::Kind::AlreadyRunning);
  shell::close_lock_fd(result.lock_fd);
  EXPECT_EQ(lock_state(), InstanceLockResult::Kind::Locked);
}

TEST_F(WindowlessTest, ReadyPassWithoutDescriptorIsExit) {
  EXPECT_EQ(run(-1).kind, WindowResult::Kind::Exit);
}

TEST_F(WindowlessTest, OtherOutcomesReleaseTheLock) {
  // Declined optional update: Exit.
  tenant_.set_updater_answer(200, test::TenantFixture::offer_answer("3.2", tenant_.package_url(), false));
  WindowResult result = run(take_lock());
  EXPECT_EQ(result.kind, WindowResult::Kind::Exit);
  EXPECT_EQ(result.lock_fd, -1);
  EXPECT_EQ(lock_state(), InstanceLockResult::Kind::Locked);

  // Accepted and installed: Restart with the backup of the old launcher.
  dialogs_.set_answer("button returned:Evet");
  tenant_.set_package(test::zip_with({{"client", "new launcher"}}));
  result = run(take_lock());
  ASSERT_EQ(result.kind, WindowResult::Kind::Restart);
  EXPECT_EQ(result.lock_fd, -1);
  EXPECT_EQ(test::read_file(result.backup_path), "old launcher");
  EXPECT_EQ(test::read_file(game_ / "launcher"), "new launcher");
  EXPECT_EQ(lock_state(), InstanceLockResult::Kind::Locked);

  // A failed run: Exit (there is no window to stay open).
  tenant_.set_updater_answer(200, "<version>3.1.2</version><url>u</url>");
  tenant_.fail_path("/packs/pack1.zip", 404);
  // The earlier "Evet" would otherwise stay in force for this run.
  dialogs_.set_answer("button returned:Hayır");
  result = run(take_lock());
  EXPECT_EQ(result.kind, WindowResult::Kind::Exit);
  EXPECT_EQ(lock_state(), InstanceLockResult::Kind::Locked);
}

}  // namespace
}  // namespace launcher::ui
