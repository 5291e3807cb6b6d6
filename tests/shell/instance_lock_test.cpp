#include "shell/instance_lock.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/os.h"
#include "shell_test_support.h"

namespace launcher::shell {
namespace {

namespace fs = std::filesystem;

// Runs a copy or link of the probe program and returns its one-line answer.
std::string probe(const fs::path& program) {
  const auto out = platform::run_process(program, {});
  EXPECT_TRUE(out.started) << program;
  std::string text = out.standard_output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(InstanceLock, SecondProcessIsRefusedThroughCopyOrLinkOfSameFolder) {
  test::ScratchDir game, other, links;
  const fs::path original = test::bin_dir() / "shell_lock_probe";
  fs::copy_file(original, game / "probe");
  fs::copy_file(original, other / "probe");
  fs::permissions(game / "probe", fs::perms::owner_all, fs::perm_options::add);
  fs::permissions(other / "probe", fs::perms::owner_all, fs::perm_options::add);
  fs::create_symlink(game / "probe", links / "probe");

  // A lock file left by a process that is gone does not block.
  EXPECT_EQ(probe(game / "probe"), "locked");
  ASSERT_TRUE(fs::exists(game / ".client.lock"));
  EXPECT_EQ(probe(game / "probe"), "locked");

  auto held = acquire_instance_lock(game.path());
  ASSERT_EQ(held.kind, InstanceLockResult::Kind::Locked);
  EXPECT_EQ(probe(game / "probe"), "already_running");
  // Started through a link from elsewhere, the canonical path finds the same lock.
  EXPECT_EQ(probe(links / "probe"), "already_running");
  EXPECT_FALSE(fs::exists(links / ".client.lock"));
  // Another folder is independent.
  EXPECT_EQ(probe(other / "probe"), "locked");

  close_lock_fd(held.lock_fd);
  EXPECT_EQ(probe(links / "probe"), "locked");
}

TEST(InstanceLock, LauncherInsideABundleLocksTheFolderHoldingTheBundle) {
  test::ScratchDir game;
  const fs::path macos = game / "Duskmoor Updater.app" / "Contents" / "MacOS";
  fs::create_directories(macos);
  fs::copy_file(test::bin_dir() / "shell_lock_probe", macos / "client");
  fs::permissions(macos / "client", fs::perms::owner_all, fs::perm_options::add);

  EXPECT_EQ(probe(macos / "client"), "locked");
  EXPECT_TRUE(fs::exists(game / ".client.lock"));
  EXPECT_FALSE(fs::exists(macos / ".client.lock"));
  auto held = acquire_instance_lock(game.path());
  ASSERT_EQ(held.kind, InstanceLockResult::Kind::Locked);
  EXPECT_EQ(probe(macos / "client"), "already_running");
  close_lock_fd(held.lock_fd);
}

TEST(InstanceLock, ExistingFileIsKeptAndMissingFolderFails) {
  test::ScratchDir dir;
  test::write_file(dir / ".client.lock", "keep");
  {
    auto held = acquire_instance_lock(dir.path());
    ASSERT_EQ(held.kind, InstanceLockResult::Kind::Locked);
    InstanceLockFd owner(held.lock_fd);
    // A second open file description in the same process is refused too.
    EXPECT_EQ(acquire_instance_lock(dir.path()).kind, InstanceLockResult::Kind::AlreadyRunning);
    InstanceLockFd moved(std::move(owner));
    EXPECT_EQ(owner.get(), -1);
  }
  EXPECT_EQ(test::read_file(dir / ".client.lock"), "keep");
  auto again = acquire_instance_lock(dir.path());
  EXPECT_EQ(again.kind, InstanceLockResult::Kind::Locked);
  close_lock_fd(again.lock_fd);

  auto failed = acquire_instance_lock(dir / "missing");
  EXPECT_EQ(failed.kind, InstanceLockResult::Kind::LockFailed);
  EXPECT_EQ(failed.error, ENOENT);
}

TEST(InstanceLock, FailureTextNamesSlugAndErrorNumber) {
  EXPECT_EQ(lock_failure_text(13), "Mutex oluşturulamadı (Global\\dahliaClient_Mutex): Win32 hata 13");
}

}  // namespace
}  // namespace launcher::shell
