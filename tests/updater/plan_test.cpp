/*
 * Checks how a downloaded file list becomes an update plan, from path rules up to whole plans
 * built over real scratch folders. Names are normalized and checked first, then each local file is
 * compared with its entry, and what remains gets its staging paths, a tidied staging folder and
 * counters primed with earlier work. The tests share small helpers that make entries and set file
 * times, plus a sink that keeps error reports in order. Staging content has to be on disk before
 * build_update_plan runs, since that one call both reads leftovers and deletes stale ones.
 */
#include "updater/plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch.h"

namespace launcher::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps just the errors, in the order they arrive, so a test can compare the whole sequence at
// once. Both views are copied into strings because a string_view does not own its text and the
// caller's buffer may be gone by the time the test looks.
struct RecordingSink : ui::ProgressSink {
  std::vector<std::pair<std::string, std::string>> errors;
  void report_status(std::string_view) override {}
  void report_counts(std::uint64_t, std::uint64_t) override {}
  void report_error(std::string_view code, std::string_view detail) override {
    errors.emplace_back(std::string(code), std::string(detail));
  }
  void report_fraction(float) override {}
};

// The defaults match a file holding "abc": size 3, and time 0, which stands for no time given and
// leaves the size as the deciding test.
PackEntry entry(std::string name, std::string stem, std::uint64_t size = 3, std::uint64_t mtime = 0) {
  PackEntry e;
  e.name = std::move(name);
  e.stem = std::move(stem);
  e.file_size = size;
  e.last_modified = mtime;
  return e;
}

// File clocks may count from another epoch than Unix time, so the value goes through sys_time and
// from_sys instead of being stored directly. Fractions survive down to well below a millisecond,
// which the 0.9 s and 1.1 s cases depend on.
void set_mtime(const fs::path& p, double unix_seconds) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(unix_seconds));
  const std::chrono::sys_time<std::chrono::nanoseconds> sys{since_epoch};
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// Directory iteration has no defined order, so the names are sorted before they are compared. Only
// direct children are listed, and a symbolic link appears under its own name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& child : fs::directory_iterator(dir)) out.push_back(child.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Two attempts with a 1 ms pause keep any retried file operation from slowing the tests.
const PlanOptions kFast{RetryPolicy{2, 1ms}};

TEST(NormalizeRelPath, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> result;
  };
  // Both slash kinds separate pieces, and empty and "." pieces vanish, so "./a//b\c" becomes
  // "a/b/c". A ".." piece is refused even where the result would stay inside, as in "a/../b",
  // while "..." is an ordinary name. A colon, a NUL or a path with no piece left also gives
  // nullopt. The NUL case passes its length, 5, because a plain literal would end at the NUL and
  // look like "a/b".
  const Case cases[] = {
      {"./a//b\\c", "a/b/c"}, {"a/./b/", "a/b"},        {"a", "a"},
      {"...", "..."},         {"a/../b", std::nullopt}, {"..", std::nullopt},
      {"C:/x", std::nullopt}, {"a/b:c", std::nullopt},  {"./", std::nullopt},
      {"", std::nullopt},     {"//\\\\", std::nullopt}, {std::string("a/b\0c", 5), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_rel_path(c.text), c.result) << c.text;
}

TEST(CheckEntryPath, RejectsUnsafeNamesAndJoinsPieceByPiece) {
  const fs::path game = "/games/duskmoor";
  // An absolute name is refused outright, not turned into a relative one by dropping its first
  // slash. The staging folder's name is matched without regard to case and after "." pieces are
  // removed, so "./_Update/x" is caught as well. A name of nothing but spaces is refused, though
  // spaces around other text are kept.
  const std::string rejected[] = {
      "/etc/passwd", "\\share\\x", "a/../../x", "..\\x",      "C:\\Windows\\x", "d/e:f",
      "   ",         "",           "_update/x", "_UPDATE\\x", "./_Update/x",    std::string("bad\0name", 8),
  };
  for (const std::string& name : rejected) EXPECT_FALSE(check_entry_path(game, name).has_value()) << name;

  auto ok = check_entry_path(game, "./Data//maps\\a.bin");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->rel_path, "Data/maps/a.bin");
  EXPECT_EQ(ok->local_path, game / "Data" / "maps" / "a.bin");
  ASSERT_TRUE(check_entry_path(game, "x/_update/y"));  // only the first piece is reserved
  ASSERT_TRUE(check_entry_path(game, " a "));          // kept untrimmed
  EXPECT_EQ(check_entry_path(game, " a ")->rel_path, " a ");
}

TEST(NeedsUpdate, SizeAndModificationTime) {
  test::ScratchDir dir;
  const double t = 1700000000.0;
  struct Case {
    const char* what;
    std::uint64_t list_size;
    std::uint64_t list_mtime;
    double file_mtime;
    LocalCheck expected;
  };
  // The list holds whole seconds while a file system may keep fractions, so a difference under a
  // second counts as equal in either direction. The cases at 0.9 and 1.1 bracket that limit on
  // both sides. A size mismatch asks for an update even when the times agree.
  const Case cases[] = {
      {"same", 3, 1700000000, t, LocalCheck::Current},
      {"0.9 s later", 3, 1700000000, t + 0.9, LocalCheck::Current},
      {"0.9 s earlier", 3, 1700000000, t - 0.9, LocalCheck::Current},
      {"1.1 s later", 3, 1700000000, t + 1.1, LocalCheck::Update},
      {"1.1 s earlier", 3, 1700000000, t - 1.1, LocalCheck::Update},
      {"no time given, size matches", 3, 0, t + 5000, LocalCheck::Current},
      {"no time given, size differs", 4, 0, t, LocalCheck::Update},
      {"size differs", 2, 1700000000, t, LocalCheck::Update},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path p = dir / test::numbered("f", n++);
    test::write_file(p, "abc");
    // Must follow write_file, since writing the content would set the time to the present again.
    set_mtime(p, c.file_mtime);
    PackEntry e = entry("f", "f.1", c.list_size, c.list_mtime);
    e.local_path = p.string();
    EXPECT_EQ(needs_update(e), c.expected) << c.what;
  }

  PackEntry e = entry("x", "x.1");
  e.local_path = (dir / "missing").string();
  EXPECT_EQ(needs_update(e), LocalCheck::Update);
  test::write_file(dir / "plain", "abc");
  e.local_path = (dir / "plain" / "below").string();  // a file where a folder should be
  EXPECT_EQ(needs_update(e), LocalCheck::Update);
  fs::create_directory(dir / "folder");
  e.local_path = (dir / "folder").string();
  EXPECT_EQ(needs_update(e), LocalCheck::Update);
  // Each link's relative target is resolved from the link's own folder, so the two point at each
  // other and following either one fails with a loop error. Creating loop_a before its target
  // exists is fine, as a link may dangle.
  fs::create_symlink("loop_b", dir / "loop_a");
  fs::create_symlink("loop_a", dir / "loop_b");
  e.local_path = (dir / "loop_a").string();  // neither missing nor denied: left out
  EXPECT_EQ(needs_update(e), LocalCheck::Ignore);
}

TEST(BuildUpdatePlan, ReportsBadNamesDropsDuplicatesKeepsOrder) {
  test::ScratchDir game;
  const fs::path staging = game / "_update";
  test::write_file(game / "current.bin", "abc");
  set_mtime(game / "current.bin", 1700000000.0);

  // Nine entries go in: four bad names, one duplicate, one current file and three to plan. "a\b"
  // and "a/b" meet only after normalization, and the first of them wins, which its stem a_b.1
  // shows further down.
  std::vector<PackEntry> list;
  list.push_back(entry("a\\b", "a_b.1"));
  list.push_back(entry("../outside", "x.1"));
  list.push_back(entry("a/b", "a_b.2"));  // same path as the first
  list.push_back(entry("A/b", "A_b.1"));  // differs in case: kept
  list.push_back(entry("_Update/self", "u.1"));
  list.push_back(entry("current.bin", "current.bin.1", 3, 1700000000));
  list.push_back(entry("C:\\x", "c.1"));
  list.push_back(entry(std::string("nul\0name", 8), "n.1"));
  list.push_back(entry("z", "z.1"));

  RecordingSink sink;
  ui::TransferCounters counters;
  std::vector<PackEntry> plan =
      build_update_plan(std::move(list), game.path(), staging, sink, counters, kFast);

  std::vector<std::string> planned;
  for (const PackEntry& e : plan) planned.push_back(e.rel_path);
  EXPECT_EQ(planned, (std::vector<std::string>{"a/b", "A/b", "z"}));
  EXPECT_EQ(plan[0].stem, "a_b.1");
  EXPECT_EQ(plan[0].local_path, (game / "a" / "b").string());
  EXPECT_EQ(plan[0].pack_dir, (staging / "a_b.1").string());
  EXPECT_EQ(plan[0].part_path, (staging / "a_b.1.zip.part").string());

  // Reports carry the name as the list wrote it, backslashes and NUL included, and follow list
  // order. The duplicate and the current file are dropped without a report.
  const std::vector<std::pair<std::string, std::string>> expected_errors = {
      {"CHECK_FAILED", "Geçersiz dosya yolu: ../outside"},
      {"CHECK_FAILED", "Geçersiz dosya yolu: _Update/self"},
      {"CHECK_FAILED", "Geçersiz dosya yolu: C:\\x"},
      {"CHECK_FAILED", "Geçersiz dosya yolu: " + std::string("nul\0name", 8)},
  };
  EXPECT_EQ(sink.errors, expected_errors);
  // The total covers planned packs alone: 9 entries less 4 bad, 1 duplicate and 1 current leave 3.
  EXPECT_EQ(counters.packs_total.load(), 3);
}

// A list long enough to be checked on several threads: every range gives
// the same verdicts, names and reports as the list's own order would, in
// both forms of the plan.
TEST(BuildUpdatePlan, ALongListIsCheckedInFull) {
  test::ScratchDir game;
  constexpr int kCount = 9000;
  std::vector<PackEntry> list;
  std::vector<std::string> expected;
  // The remainder of i decides the verdict: 0 is current, 1 is missing, 2 has four bytes where the
  // list says three. Of 9000 files 3000 are current and 6000 are expected in the plan, interleaved
  // so that any slice of the list holds all three kinds.
  for (int i = 0; i < kCount; ++i) {
    const std::string name = test::numbered("d/f", i);
    list.push_back(entry(name, test::numbered("s", i)));
    if (i % 3 == 0) {
      fs::create_directories(game / "d");
      test::write_file(game / name, "abc");  // current
    } else {
      if (i % 3 == 2) test::write_file(game / name, "abcd");  // wrong size; the rest are missing
      expected.push_back(name);
    }
  }
  // Goes in after the expected names are collected, in the middle of the list, so a bad entry far
  // from either end must still be reported exactly once.
  list.insert(list.begin() + kCount / 2, entry("../outside", "x"));
  list.push_back(entry("d/f1", "again"));  // a later duplicate

  for (const bool consume : {false, true}) {
    SCOPED_TRACE(consume ? "consuming form" : "copying form");
    RecordingSink sink;
    ui::TransferCounters counters;
    // A fresh copy for each form, because the consuming one moves its argument's records away and
    // the list must stay whole for every round.
    std::vector<PackEntry> copy = list;
    const std::vector<PackEntry> plan =
        consume ? build_update_plan(std::move(copy), game.path(), game / "_update", sink, counters, kFast)
                : build_update_plan(copy, game.path(), game / "_update", sink, counters, kFast);
    std::vector<std::string> planned;
    for (const PackEntry& e : plan) planned.push_back(e.rel_path);
    EXPECT_EQ(planned, expected);
    EXPECT_EQ(plan.back().local_path, (game / expected.back()).string());
    EXPECT_EQ(sink.errors, (std::vector<std::pair<std::string, std::string>>{
                               {"CHECK_FAILED", "Geçersiz dosya yolu: ../outside"}}));
  }
}

TEST(BuildUpdatePlan, TidiesTheStagingArea) {
  test::ScratchDir game;
  test::ScratchDir outside;
  const fs::path staging = game / "_update";
  fs::create_directories(staging / "_old");
  test::write_file(staging / "_old" / "launcher.bak", "old");
  fs::create_directories(staging / "_self");
  // Leftovers are matched against the planned stems by full name. x.0 goes because only x.1 is
  // planned, and entries that merely begin with a planned name, such as x.1.zip.part.d and
  // x.1.other, go too.
  fs::create_directories(staging / "x.0" / "deep");  // earlier version of x
  test::write_file(staging / "x.0" / "deep" / "f", "1");
  fs::create_directories(staging / "x.1");  // planned
  test::write_file(staging / "x.1.zip.part", "pa");
  test::write_file(staging / "y.1.zip.part", "stale");  // y is current
  test::write_file(staging / "y.1", "a file named like a stem");
  fs::create_directories(staging / "x.1.zip.part.d");
  test::write_file(staging / "notes.txt", "?");
  test::write_file(outside / "keep.txt", "precious");
  // Links must be removed as links. Following link_dir or x.1.other while deleting would empty the
  // outside folder, which is why keep.txt is checked afterwards.
  fs::create_directory_symlink(outside.path(), staging / "link_dir");
  fs::create_symlink(outside / "keep.txt", staging / "link_file");
  fs::create_symlink(outside / "gone", staging / "dangling");
  fs::create_directory_symlink(outside.path(), staging / "x.1.other");

  test::write_file(game / "y", "abc");
  std::vector<PackEntry> list;
  list.push_back(entry("x", "x.1"));
  list.push_back(entry("y", "y.1", 3, 0));

  RecordingSink sink;
  ui::TransferCounters counters;
  std::vector<PackEntry> plan =
      build_update_plan(std::move(list), game.path(), staging, sink, counters, kFast);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(names_in(staging), (std::vector<std::string>{"_old", "x.1", "x.1.zip.part"}));
  EXPECT_TRUE(fs::exists(staging / "_old" / "launcher.bak"));
  EXPECT_EQ(names_in(outside.path()), (std::vector<std::string>{"keep.txt"}));
  EXPECT_EQ(test::read_file(outside / "keep.txt"), "precious");

  // With nothing to do, only "_old" survives.
  std::vector<PackEntry> none;
  none.push_back(entry("y", "y.1", 3, 0));
  // x is no longer listed, so its folder and partial file, kept by the first plan, are now stale.
  plan = build_update_plan(std::move(none), game.path(), staging, sink, counters, kFast);
  EXPECT_TRUE(plan.empty());
  EXPECT_EQ(names_in(staging), (std::vector<std::string>{"_old"}));
}

TEST(BuildUpdatePlan, NeverDeletesThroughALinkedStagingFolder) {
  test::ScratchDir game;
  test::ScratchDir outside;
  test::write_file(outside / "stale.zip.part", "not ours");
  // Here the staging folder itself is a link, so every child found through it belongs to another
  // folder. Tidying has to leave them alone, yet the pack is still planned.
  fs::create_directory_symlink(outside.path(), game / "_update");
  std::vector<PackEntry> list;
  list.push_back(entry("x", "x.1"));
  RecordingSink sink;
  ui::TransferCounters counters;
  std::vector<PackEntry> plan =
      build_update_plan(std::move(list), game.path(), game / "_update", sink, counters, kFast);
  EXPECT_EQ(plan.size(), 1u);
  EXPECT_TRUE(fs::exists(outside / "stale.zip.part"));
}

TEST(BuildUpdatePlan, PrimesCountersWithEarlierWork) {
  test::ScratchDir game;
  const fs::path staging = game / "_update";
  fs::create_directories(staging / "done.1");
  // Planning counts the pack as staged although this marker records no file size; reading the
  // marker's lines strictly is left to reuse_staged_pack.
  test::write_file(staging / "done.1" / ".complete", "done\r\n");
  // A partial file can be longer than the pack, so its 150 bytes count as 100. Without the cap the
  // download progress could pass its own total.
  test::write_file(staging / "big.1.zip.part", std::string(150, 'p'));  // more than the pack
  test::write_file(staging / "half.1.zip.part", std::string(40, 'p'));
  test::write_file(staging / "empty.1.zip.part", "");
  fs::create_directories(staging / "fake.1" / ".complete");  // a folder is no marker

  std::vector<PackEntry> list;
  list.push_back(entry("done", "done.1", 1000));
  list.back().pack_size = 600;
  list.push_back(entry("big", "big.1", 500));
  list.back().pack_size = 100;
  list.push_back(entry("half", "half.1", 70));  // no pack size: the file size counts
  list.push_back(entry("empty", "empty.1", 9));
  list.push_back(entry("fake", "fake.1", 5));

  RecordingSink sink;
  ui::TransferCounters counters;
  std::vector<PackEntry> plan =
      build_update_plan(std::move(list), game.path(), staging, sink, counters, kFast);
  ASSERT_EQ(plan.size(), 5u);

  struct Expect {
    std::uint64_t expected_download, downloaded, extracted;
    bool staged;
  };
  // Rows follow list order. A staged pack counts as fully downloaded and fully extracted, 600 and
  // 1000, whereas a partial file adds to the download side alone.
  const Expect want[] = {
      {600, 600, 1000, true}, {100, 100, 0, false}, {70, 40, 0, false}, {9, 0, 0, false}, {5, 0, 0, false}};
  for (std::size_t i = 0; i < plan.size(); ++i) {
    EXPECT_EQ(plan[i].expected_download, want[i].expected_download) << plan[i].name;
    EXPECT_EQ(plan[i].downloaded.load(), want[i].downloaded) << plan[i].name;
    EXPECT_EQ(plan[i].extracted.load(), want[i].extracted) << plan[i].name;
    EXPECT_EQ(plan[i].staged_complete, want[i].staged) << plan[i].name;
  }
  EXPECT_EQ(counters.bytes_done.load(), 600 + 100 + 40);
  EXPECT_EQ(counters.unpack_done.load(), 1000);
  EXPECT_EQ(counters.bytes_total.load(), 600 + 100 + 70 + 9 + 5);
  EXPECT_EQ(counters.unpack_total.load(), 1000 + 500 + 70 + 9 + 5);
  EXPECT_EQ(counters.packs_total.load(), 5);
  // The staged pack is not counted as done: its bytes are in the progress sums, but its files have
  // yet to be moved into the game folder.
  EXPECT_EQ(counters.packs_done.load(), 0);
}

}  // namespace
}  // namespace launcher::updater
