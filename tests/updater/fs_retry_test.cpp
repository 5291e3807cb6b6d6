/*
 * Runs make_writable, remove_dir_with_retry and remove_file_with_retry against real files, folders
 * and symlinks in scratch directories. Each test builds a small tree, calls a helper and checks
 * what is left on disk, including targets outside the tree that must survive. The last test
 * measures the pauses between attempts, then lets a second thread clear the obstacle while retries
 * are running.
 */
#include "updater/fs_retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/thread.h"
#include "support/scratch.h"

namespace launcher::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MakeWritable, AddsWriteBitsOnlyWhenNoneIsSet) {
  test::ScratchDir dir;
  EXPECT_TRUE(make_writable(dir / "missing").has_value());

  const fs::path read_only = dir / "ro";
  test::write_file(read_only, "x");
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(make_writable(read_only).has_value());
  // 0444 holds no write bit at all, so all three are added: 0444 | 0222 = 0666.
  EXPECT_EQ(fs::status(read_only).permissions(), fs::perms(0666));

  const fs::path owner_only = dir / "ow";
  test::write_file(owner_only, "x");
  fs::permissions(owner_only, fs::perms(0640));
  ASSERT_TRUE(make_writable(owner_only).has_value());
  // 0640 already lets the owner write, so group and others gain nothing.
  EXPECT_EQ(fs::status(owner_only).permissions(), fs::perms(0640));

  // A link is left alone: its target, wherever it lies, keeps its bits.
  const fs::path target = dir / "target";
  test::write_file(target, "x");
  fs::permissions(target, fs::perms(0444));
  fs::create_symlink(target, dir / "link");
  ASSERT_TRUE(make_writable(dir / "link").has_value());
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0444));
}

TEST(RemoveWithRetry, RemovesTreesFilesAndLinksNeverTargets) {
  test::ScratchDir dir;
  test::ScratchDir outside;
  const RetryPolicy fast{3, 1ms};
  fs::create_directories(dir / "tree" / "a" / "b");
  test::write_file(dir / "tree" / "a" / "b" / "f", "1");
  test::write_file(dir / "tree" / "g", "2");
  fs::permissions(dir / "tree" / "g", fs::perms(0444));
  test::write_file(outside / "keep", "k");
  // Following this link while deleting the tree would destroy the "keep" file, which is read back
  // at the end.
  fs::create_directory_symlink(outside.path(), dir / "tree" / "a" / "link");

  EXPECT_TRUE(remove_dir_with_retry(dir / "tree", fast));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  // A path that does not exist counts as removed.
  EXPECT_TRUE(remove_dir_with_retry(dir / "never there", fast));

  fs::create_directory_symlink(outside.path(), dir / "dir_link");
  EXPECT_TRUE(remove_dir_with_retry(dir / "dir_link", fast));
  fs::create_symlink(outside / "keep", dir / "file_link");
  EXPECT_TRUE(remove_file_with_retry(dir / "file_link", fast));
  EXPECT_EQ(test::read_file(outside / "keep"), "k");

  test::write_file(dir / "plain", "p");
  EXPECT_TRUE(remove_file_with_retry(dir / "plain", fast));
  EXPECT_FALSE(fs::exists(dir / "plain"));
}

TEST(RemoveWithRetry, RetriesOnScheduleThenGivesUp) {
  test::ScratchDir dir;
  // remove_file cannot delete a folder that still has something in it.
  fs::create_directories(dir / "busy");
  test::write_file(dir / "busy" / "x", "1");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(remove_file_with_retry(dir / "busy", RetryPolicy{4, 20ms}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);  // three pauses between four attempts
  EXPECT_TRUE(fs::exists(dir / "busy"));

  // The obstacle goes away between attempts: a later attempt succeeds.
  auto helper = platform::spawn_thread("unblock", [&] {
    std::this_thread::sleep_for(30ms);
    fs::remove(dir / "busy" / "x");
  });
  ASSERT_TRUE(helper);
  // Twenty attempts 10 ms apart span at least 190 ms, well past the 30 ms after which the helper
  // empties the folder.
  EXPECT_TRUE(remove_file_with_retry(dir / "busy", RetryPolicy{20, 10ms}));
  // The helper uses dir by reference, so it must finish before the test returns.
  helper->join();
  EXPECT_FALSE(fs::exists(dir / "busy"));
}

}  // namespace
}  // namespace launcher::updater
