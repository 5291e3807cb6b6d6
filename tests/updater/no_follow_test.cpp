// The no-follow tidy helpers on real folders with links that lead outside.
#include "updater/no_follow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace launcher::updater {
namespace {

namespace fs = std::filesystem;

TEST(ClearFilesNoFollow, DeletesRegularFilesOnlyAndNeverTouchesALinksTarget) {
  test::ScratchDir dir;
  test::ScratchDir outside;
  test::write_file(outside / "precious", "keep");
  fs::permissions(outside / "precious", fs::perms(0444));
  const fs::path old_dir = dir / "_old";
  test::write_file(old_dir / "launcher.1", "backup");
  fs::permissions(old_dir / "launcher.1", fs::perms(0555));  // nobody may write it
  test::write_file(old_dir / "launcher.2", "backup");
  fs::create_symlink(outside / "precious", old_dir / "link");
  fs::create_directories(old_dir / "sub");

  clear_files_no_follow(old_dir);
  EXPECT_FALSE(fs::exists(fs::symlink_status(old_dir / "launcher.1")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(old_dir / "launcher.2")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(old_dir / "link")));  // not a regular file: left
  EXPECT_TRUE(fs::is_directory(old_dir / "sub"));
  EXPECT_EQ(test::read_file(outside / "precious"), "keep");
  EXPECT_EQ(fs::status(outside / "precious").permissions(), fs::perms(0444));

  // Emptied completely, the folder goes; a link in its place goes as a link.
  fs::remove(old_dir / "link");
  fs::remove(old_dir / "sub");
  clear_files_no_follow(old_dir);
  EXPECT_FALSE(fs::exists(old_dir));
  fs::create_directory_symlink(outside.path(), old_dir);
  clear_files_no_follow(old_dir);
  EXPECT_FALSE(fs::exists(fs::symlink_status(old_dir)));
  EXPECT_EQ(test::read_file(outside / "precious"), "keep");
}

TEST(FirstLinkBelow, NamesTheFirstLinkedPieceBelowTheRoot) {
  test::ScratchDir dir;
  test::ScratchDir outside;
  const fs::path root = dir / "game";
  fs::create_directories(root / "a" / "b");
  fs::create_directory_symlink(outside.path(), root / "a" / "linked");
  fs::create_directory_symlink(outside.path(), dir / "linked_root");
  struct Case {
    fs::path path;
    fs::path link;
  };
  const std::vector<Case> cases = {
      {root / "a" / "b" / "file", {}},
      {root / "a" / "linked", root / "a" / "linked"},
      {root / "a" / "linked" / "deeper" / "file", root / "a" / "linked"},
      {root / "not" / "there" / "yet", {}},
      {root, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(first_link_below(root, c.path), c.link);
  }
  // Only pieces below the root count: a root reached through a link is the
  // caller's own choice.
  EXPECT_EQ(first_link_below(dir / "linked_root", dir / "linked_root" / "x"), fs::path());
}

}  // namespace
}  // namespace launcher::updater
