// Two planned packs must never share a staging folder or partial file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "updater/plan.h"

namespace launcher::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct NullSink : ui::ProgressSink {
  void report_status(std::string_view) override {}
  void report_counts(std::uint64_t, std::uint64_t) override {}
  void report_error(std::string_view, std::string_view) override {}
  void report_fraction(float) override {}
};

PackEntry entry(std::string name, std::string stem) {
  PackEntry e;
  e.name = std::move(name);
  e.stem = std::move(stem);
  e.file_size = 3;
  return e;
}

// Both forms of the plan: from a copy of the list, and from the list's own
// records (numbered in place, where the stem being numbered is also the
// entry's own).
TEST(BuildUpdatePlan, ClashingStagingNamesGetDistinctStems) {
  for (const bool own_records : {false, true}) {
    SCOPED_TRACE(own_records ? "plan from the list's own records" : "plan from a copy");
    test::ScratchDir game;
    const fs::path staging = game / "_update";
    std::vector<PackEntry> list;
    list.push_back(entry("a/b", "a_b.1"));
    list.push_back(entry("current", "current.1"));  // up to date: dropped between planned ones
    list.push_back(entry("a_b", "a_b.1"));          // same staging name, different file
    list.push_back(entry("A_B", "A_B.1"));          // the same name on a case-insensitive volume
    list.push_back(entry("c", "c.1"));
    test::write_file(game / "current", "abc");

    NullSink sink;
    ui::TransferCounters counters;
    auto plan_of = [&](const std::vector<PackEntry>& l) {
      const PlanOptions options{RetryPolicy{2, 1ms}};
      if (!own_records) return build_update_plan(l, game.path(), staging, sink, counters, options);
      std::vector<PackEntry> own = l;
      return build_update_plan(std::move(own), game.path(), staging, sink, counters, options);
    };
    const std::vector<PackEntry> plan = plan_of(list);
    ASSERT_EQ(plan.size(), 4u);
    EXPECT_EQ(plan[0].stem, "a_b.1");
    EXPECT_EQ(plan[1].stem, "a_b.1~2");
    EXPECT_EQ(plan[2].stem, "A_B.1~3");
    EXPECT_EQ(plan[3].stem, "c.1");
    EXPECT_EQ(plan[1].rel_path, "a_b");
    EXPECT_EQ(plan[2].name, "A_B");
    EXPECT_EQ(plan[1].part_path, (staging / "a_b.1~2.zip.part").string());
    EXPECT_EQ(plan[2].pack_dir, (staging / "A_B.1~3").string());
    EXPECT_EQ(plan[3].local_path, (game / "c").string());

    // The numbered names are stable: a leftover part of the clashing pack
    // survives the next plan's tidy-up.
    test::write_file(staging / "a_b.1~2.zip.part", "x");
    const std::vector<PackEntry> again = plan_of(list);
    EXPECT_TRUE(fs::exists(staging / "a_b.1~2.zip.part"));
    EXPECT_EQ(again[1].downloaded.load(), 1u);
  }
}

}  // namespace
}  // namespace launcher::updater
