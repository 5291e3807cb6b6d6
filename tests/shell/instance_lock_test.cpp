#include "shell/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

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

// The descriptors of a process, as ls lists them by number.
#if defined(__APPLE__)
constexpr const char* kOwnDescriptors = "/dev/fd";
#else
constexpr const char* kOwnDescriptors = "/proc/self/fd";
#endif

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// Children must not carry the lock: a copy of the descriptor in a process that
// outlives the launcher (a log viewer, a restarted launcher) would keep the
// folder locked after the launcher has ended.
TEST(InstanceLock, ChildrenStartWithoutTheLockOrOtherDescriptors) {
  test::ScratchDir dir;
  auto held = acquire_instance_lock(dir.path());
  ASSERT_EQ(held.kind, InstanceLockResult::Kind::Locked);
  InstanceLockFd owner(held.lock_fd);
  EXPECT_NE(fcntl(owner.get(), F_GETFD) & FD_CLOEXEC, 0);

  // A descriptor opened elsewhere without close-on-exec stays out as well. It
  // sits at a number no child takes for itself.
  constexpr int kPlain = 100;
  const int opened = ::open((dir / "plain.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(opened, 0);
  ASSERT_EQ(::dup2(opened, kPlain), kPlain);
  ::close(opened);
  // Each way of starting a child reports the child's descriptor numbers.
  struct Start {
    const char* what;
    std::function<std::string(const fs::path& scratch)> listing;
  };
  const Start starts[] = {
      {"run_process (output through a pipe)",
       [](const fs::path&) { return platform::run_process("/bin/ls", {kOwnDescriptors}).standard_output; }},
      {"spawn_process (inherited streams, not waited for)",
       [](const fs::path& scratch) {
         const fs::path out = scratch / "listing.txt";
         EXPECT_EQ(platform::spawn_process("/bin/sh", {"-c", "ls \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
                                                       out.string(), kOwnDescriptors}),
                   0);
         for (int i = 0; i < 500 && !fs::exists(out); ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         return test::read_file(out);
       }},
  };
  for (const Start& start : starts) {
    const std::vector<std::string> fds = lines_of(start.listing(dir.path()));
    EXPECT_NE(std::find(fds.begin(), fds.end(), "1"), fds.end()) << start.what;
    EXPECT_EQ(std::find(fds.begin(), fds.end(), std::to_string(kPlain)), fds.end()) << start.what;
  }
  ::close(kPlain);

  // A child that is still running when the lock is given up does not keep it.
  ASSERT_EQ(platform::spawn_process("/bin/sleep", {"1"}), 0);
  owner.close();
  auto again = acquire_instance_lock(dir.path());
  EXPECT_EQ(again.kind, InstanceLockResult::Kind::Locked);
  close_lock_fd(again.lock_fd);
}

TEST(InstanceLock, FailureTextNamesSlugAndErrorNumber) {
  EXPECT_EQ(lock_failure_text(13), "Mutex oluşturulamadı (Global\\dahliaClient_Mutex): Win32 hata 13");
}

}  // namespace
}  // namespace launcher::shell
