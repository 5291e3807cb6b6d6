// Crash consistency of the update run: the launcher process is killed
// (SIGKILL, no chance to clean up) at random moments of its work — while
// packs download, while they are unpacked and staged, while staged files are
// placed, and while a new launcher is downloaded, unpacked and swapped in —
// over a series of published builds. After every kill an ordinary run must
// end with every game file byte-identical to the published build and the
// launcher executable in place and runnable.
//
// Randomness comes from a fixed seed (RELIABILITY_SEED=<n> picks another,
// RELIABILITY_SEED=random a new one each run; the seed is printed) so a
// failing series can be replayed. The number of kills and the time are
// bounded. Right after every kill each game file must hold either the build
// before or the new one, never a mix, and the launcher must be in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "launcher_sandbox.h"
#include "reliability_tenant.h"
#include "support/scratch.h"

namespace launcher::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWantedKills = 45;
constexpr int kMaxIterations = 40;
constexpr auto kTimeBudget = std::chrono::seconds(75);
#if defined(RELIABILITY_SANITIZED)
constexpr int kEnoughKills = 5;  // a sanitized launcher is several times slower
#else
constexpr int kEnoughKills = 20;
#endif

class CrashConsistencyTest : public ::testing::Test {
 protected:
  CrashConsistencyTest() : tenant_(RELIABILITY_TENANT_PORT, RELIABILITY_SENTRY_PORT), box_(tenant_) {
    // A fixed series by default, so a red run points at the code, not at the
    // dice; RELIABILITY_SEED=random explores a new one.
    const char* env = std::getenv("RELIABILITY_SEED");
    seed_ = env == nullptr ? 1
            : std::string_view(env) == "random"
                ? static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())
                : std::strtoull(env, nullptr, 10);
    std::printf("crash consistency seed: %llu (RELIABILITY_SEED=%llu replays it)\n",
                static_cast<unsigned long long>(seed_), static_cast<unsigned long long>(seed_));
    rng_.seed(seed_);
    // About 25 MB/s per connection: a build takes a few hundred ms to fetch.
    tenant_.throttle_packs(64 * 1024, milliseconds(2));
  }

  std::string random_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
      std::uint64_t v = rng_();
      for (std::size_t j = i; j < std::min(n, i + 8); ++j, v >>= 8) s[j] = static_cast<char>(v & 0xff);
    }
    return s;
  }
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }

  // Build 0 has every file; each later build changes about half of them
  // (new content, new pack version, new modification time).
  void next_build(int number) {
    previous_ = build_;
    if (build_.empty()) {
      build_.push_back({"velk.dylib", read_file(RELIABILITY_VELK), 1'700'000'000, "1", {}});
      build_.push_back({"duskdata.bin", random_bytes(3000), 1'700'000'001, "1", {}});
      for (int i = 0; i < 5; ++i) {
        build_.push_back({"data/small" + std::to_string(i) + ".dat",
                          random_bytes(uniform(1000, 48 * 1024)),
                          1'700'000'010 + static_cast<std::uint64_t>(i),
                          "1",
                          {}});
      }
      build_.push_back({"data/large0.bin", random_bytes(2'500'000), 1'700'000'020, "1", {}});
      build_.push_back({"data/large1.bin", random_bytes(3'000'000), 1'700'000'021, "1", {}});
      build_.push_back({"maps/world.map",
                        random_bytes(200'000),
                        1'700'000'030,
                        "1",
                        {{"maps/world.idx", random_bytes(5000)}, {"maps/notes/world.txt", "map notes 0"}}});
    } else {
      for (std::size_t i = 1; i < build_.size(); ++i) {  // the game client itself stays
        if (uniform(0, 1) == 0) continue;
        PublishedFile& f = build_[i];
        f.data =
            random_bytes(std::max<std::size_t>(1000, f.data.size() + uniform(0, 4000)) - uniform(0, 900));
        f.version = test::numbered("b", number);
        f.last_modified = 1'700'000'000 + static_cast<std::uint64_t>(number) * 1000 + i;
        for (auto& [name, data] : f.extras) data = random_bytes(uniform(10, 6000));
      }
    }
    tenant_.publish(build_);
  }

  // What the game folder holds that differs from the build.
  std::vector<std::string> mismatches() const {
    std::vector<std::string> out;
    for (const PublishedFile& f : build_) {
      if (!fs::is_regular_file(box_.game() / f.name) || read_file(box_.game() / f.name) != f.data)
        out.push_back(f.name);
      for (const auto& [name, data] : f.extras) {
        if (!fs::is_regular_file(box_.game() / name) || read_file(box_.game() / name) != data)
          out.push_back(name);
      }
    }
    return out;
  }

  // Files (and the launcher) that hold neither the previous build's bytes
  // nor the new build's: a commit writing in place, or a torn file. A file
  // new in this build may still be missing.
  std::vector<std::string> torn_files(const std::string& old_exe, const std::string& new_exe) const {
    std::map<std::string, std::string> before;
    for (const PublishedFile& f : previous_) {
      before[f.name] = f.data;
      for (const auto& [name, data] : f.extras) before[name] = data;
    }
    std::vector<std::string> out;
    auto judge = [&](const std::string& name, const std::string& data) {
      const fs::path p = box_.game() / name;
      if (!fs::exists(p)) {
        if (before.count(name) != 0) out.push_back(name + " (missing)");
        return;
      }
      const std::string now = read_file(p);
      if (now != data && (before.count(name) == 0 || now != before[name])) out.push_back(name);
    };
    for (const PublishedFile& f : build_) {
      judge(f.name, f.data);
      for (const auto& [name, data] : f.extras) judge(name, data);
    }
    if (!fs::exists(box_.exe())) {
      out.push_back("the launcher (missing)");
    } else if (const std::string exe = read_file(box_.exe()); exe != old_exe && exe != new_exe) {
      out.push_back("the launcher");
    }
    return out;
  }

  // Where the killed run had got to, judged from what it left on disk.
  std::string left_behind(std::size_t outdated_before) const {
    const fs::path staging = box_.game() / "_update";
    if (!fs::exists(box_.exe())) return "self-update swap (executable missing)";
    std::error_code ec;
    bool part = false, unmarked = false, marked = false, self = false;
    for (const auto& e : fs::directory_iterator(staging, ec)) {
      const std::string n = e.path().filename().string();
      if (n == "_self") self = true;
      if (n.ends_with(".zip.part")) part = true;
      if (e.is_directory() && n != "_self" && n != "_old") {
        (fs::exists(e.path() / ".complete") ? marked : unmarked) = true;
      }
    }
    const std::size_t outdated = mismatches().size();
    if (self) return "self-update download/unpack";
    if (outdated_before > 0 && outdated == 0) return "the end of the run (every file placed)";
    if (marked && outdated < outdated_before) return "commit (some files placed)";
    if (unmarked) return "extraction";
    if (part) return "pack download";
    if (marked) return "staged, before the commit";
    return "start-up, check or plan";
  }

  // The newest backup in "_update/_old", put back where the executable was.
  bool restore_backup() {
    std::optional<fs::path> newest;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(box_.game() / "_update" / "_old", ec)) {
      if (!newest || e.path().filename().string() > newest->filename().string()) newest = e.path();
    }
    if (!newest) return false;
    fs::rename(*newest, box_.exe(), ec);
    return !ec;
  }

  enum class KillAt { PackBytes, AfterPacks, Anytime, PackageBytes, AfterPackage };

  // One run killed at a moment chosen by `how`; true when the kill hit a
  // running launcher (false when the run had already ended by itself).
  bool killed_run(KillAt how, const std::string& old_exe, const std::string& new_exe) {
    const std::size_t outdated_before = mismatches().size();
    auto child = box_.start();
    const auto limit = Clock::now() + std::chrono::seconds(20);
    auto until = [&](const std::function<bool()>& cond) {
      while (!cond() && child->running() && Clock::now() < limit)
        std::this_thread::sleep_for(milliseconds(1));
    };
    const std::uint64_t pack0 = tenant_.pack_bytes_sent();
    const std::uint64_t pkg0 = tenant_.package_bytes_sent();
    const std::size_t req0 = tenant_.pack_requests();
    switch (how) {
      case KillAt::PackBytes: {
        std::uint64_t total = 0;
        for (const auto& f : build_) total += f.data.size();
        const std::uint64_t at = pack0 + uniform(1, total / 2);
        until([&] { return tenant_.pack_bytes_sent() >= at; });
        break;
      }
      case KillAt::AfterPacks:
        until([&] { return tenant_.pack_requests() > req0 && tenant_.packs_in_flight() == 0; });
        std::this_thread::sleep_for(milliseconds(uniform(0, 30)));
        break;
      case KillAt::Anytime:
        std::this_thread::sleep_for(milliseconds(uniform(0, 500)));
        break;
      case KillAt::PackageBytes: {
        const std::uint64_t at = pkg0 + uniform(1, tenant_.package_size());
        until([&] { return tenant_.package_bytes_sent() >= at; });
        break;
      }
      case KillAt::AfterPackage:
        until([&] { return tenant_.package_bytes_sent() >= pkg0 + tenant_.package_size(); });
        std::this_thread::sleep_for(milliseconds(uniform(0, 150)));
        break;
    }
    const bool hit = child->kill_now();
    const auto ended = child->wait_for(std::chrono::seconds(10));
    EXPECT_TRUE(ended.has_value());
    const std::size_t api_at_end = tenant_.api_requests();
    if (hit) {
      const std::string where = left_behind(outdated_before);
      ++kills_by_state_[where];
      const auto torn = torn_files(old_exe, new_exe);
      EXPECT_TRUE(torn.empty()) << "killed during " << where << ": " << torn.size()
                                << " files hold neither build, first " << (torn.empty() ? "" : torn.front());
      if (!fs::exists(box_.exe())) {
        const bool restored = restore_backup();
        EXPECT_TRUE(restored) << "executable missing and no backup in _update/_old";
        if (!restored) return hit;
        ++restored_;
      }
    }
    if (box_.settle_restart(api_at_end)) ++restarts_;
    return hit;
  }

  void normal_run_matches_build(const std::string& expected_exe, int iteration) {
    bool restarted = false;
    const auto r = box_.run_to_end(std::chrono::seconds(30), &restarted);
    ASSERT_TRUE(r.has_value()) << "iteration " << iteration << ": the run did not end";
    EXPECT_TRUE(r->exited && r->exit_status == 0) << "iteration " << iteration;
    if (restarted) ++restarts_;
    EXPECT_TRUE(fs::exists(box_.game() / "game_started.txt"))
        << "iteration " << iteration << ": no game start";
    const auto wrong = mismatches();
    EXPECT_TRUE(wrong.empty()) << "iteration " << iteration << ": " << wrong.size() << " files differ, first "
                               << (wrong.empty() ? "" : wrong.front());
    ASSERT_TRUE(fs::exists(box_.exe())) << "iteration " << iteration;
    EXPECT_TRUE(read_file(box_.exe()) == expected_exe)
        << "iteration " << iteration << ": unexpected launcher";
    EXPECT_NE(fs::status(box_.exe()).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(fs::exists(box_.game() / "_update")) << "iteration " << iteration << ": staging left behind";
  }

  std::uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  ReliabilityTenant tenant_;
  LauncherSandbox box_;
  std::vector<PublishedFile> build_;
  std::vector<PublishedFile> previous_;
  std::map<std::string, int> kills_by_state_;
  int restored_ = 0;
  int restarts_ = 0;
};

TEST_F(CrashConsistencyTest, KilledRunsAlwaysRecoverToThePublishedBuild) {
  const auto started = Clock::now();
  const std::string variant = read_file(RELIABILITY_VARIANT_EXE);
  std::string expected_exe = variant;
  int kills = 0;
  int iterations = 0;
  int self_update_rounds = 0;
  for (int it = 0; it < kMaxIterations && kills < kWantedKills && Clock::now() - started < kTimeBudget;
       ++it) {
    ++iterations;
    next_build(it);
    const std::string exe_before = expected_exe;
    // Every fourth round also offers a new launcher: the variant with a
    // different tail, so each round's package is a distinct, runnable file.
    const bool self_update = it % 4 == 1;
    if (self_update) {
      ++self_update_rounds;
      expected_exe = variant + "\n#launcher build " + std::to_string(it) + "\n";
      tenant_.offer_launcher("3.1.3", make_zip({ZipItem{"client", expected_exe, false, {}, {}}}),
                             expected_exe, box_.exe());
    } else {
      tenant_.withdraw_offer();
    }
    const int kills_this_round = static_cast<int>(uniform(1, 2));
    for (int k = 0; k < kills_this_round; ++k) {
      std::vector<KillAt> choices = {KillAt::PackBytes, KillAt::AfterPacks, KillAt::AfterPacks,
                                     KillAt::Anytime};
      if (self_update)
        choices = {KillAt::PackageBytes, KillAt::AfterPackage, KillAt::AfterPackage, KillAt::Anytime};
      if (killed_run(choices[uniform(0, choices.size() - 1)], exe_before, expected_exe)) ++kills;
      if (HasFatalFailure()) return;
    }
    normal_run_matches_build(expected_exe, it);
    if (HasFailure()) break;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf(
      "seed %llu: %d rounds (%d with a launcher update), %d kills survived, %d restarts, %d backups "
      "restored by hand, %.1f s\n",
      static_cast<unsigned long long>(seed_), iterations, self_update_rounds, kills, restarts_, restored_,
      seconds);
  for (const auto& [state, n] : kills_by_state_) std::printf("  killed during %s: %d\n", state.c_str(), n);
  EXPECT_GE(kills, kEnoughKills) << "too few kills landed in the time budget";
  // The swap of the launcher leaves no moment without one: the test never
  // has to put a backup back itself.
  EXPECT_EQ(restored_, 0) << "a kill left the launcher missing";
}

}  // namespace
}  // namespace launcher::test
