// Crash consistency of the update run: the launcher process is killed
// (SIGKILL, no chance to clean up) at named points of its work over a series
// of published builds: while a pack downloads, while a pack is unpacked into
// its staging folder, once every pack is staged and before the first file is
// placed, while staged files are placed, while a new launcher downloads, and
// just before the new launcher takes the executable's name. After every kill
// an ordinary run must end with every game file byte-identical to the
// published build and the launcher executable in place and runnable.
//
// The points are reached by events, never by waiting a while: the tenant
// stops a transfer after a chosen byte and the test kills once the partial
// file holds exactly those bytes; the system-call gate (syscall_gate.h) holds
// the k-th file creation in a pack's staging folder, or the k-th placement
// of a staged file, or the rename over the executable, and the kill finds the
// files as they were before that call. So a slow or loaded machine reaches
// the same points, and right after each kill the test checks that the files
// are exactly what the point leaves (a partial file of the sent bytes; a
// staging folder with the pack's first files and no marker; nothing placed
// before the commit; the placements made and no others), besides that every
// game file holds either the build before or the new one, never a mix, and
// that the launcher is in place.
//
// Which point, which pack and which byte or count come from a fixed seed
// (RELIABILITY_SEED=<n> picks another, RELIABILITY_SEED=random a new one each
// run; the seed is printed) so a failing series can be replayed; a point the
// files on disk rule out (nothing left to download, say) gives way to the
// next one in a fixed order. The number of kills and the time are bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "launcher_sandbox.h"
#include "reliability_tenant.h"
#include "support/scratch.h"
#include "syscall_gate.h"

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

  // The named points a kill lands at. The launcher is held there from
  // outside: by the tenant, which stops a transfer after a chosen byte, or by
  // the system-call gate, which holds the chosen file creation or rename
  // (and every later one), so the files are exactly as they were at that
  // point when the kill arrives.
  enum class Point { PackDownload, Extraction, Staged, Commit, PackageDownload, Swap };
  static const char* point_name(Point p) {
    switch (p) {
      case Point::PackDownload:
        return "mid-download";
      case Point::Extraction:
        return "mid-extraction";
      case Point::Staged:
        return "staged, before the commit";
      case Point::Commit:
        return "mid-commit";
      case Point::PackageDownload:
        return "mid-download of the launcher";
      case Point::Swap:
        return "before the launcher swap";
    }
    return "?";
  }
  static bool needs_gate(Point p) {
    return p == Point::Extraction || p == Point::Staged || p == Point::Commit || p == Point::Swap;
  }

  // A pack the next run has to work on: its primary file is not the
  // published one yet.
  struct PendingPack {
    const PublishedFile* file = nullptr;
    std::string stem;        // the pack's staging name
    std::string bytes;       // the pack as served
    std::uint64_t part = 0;  // what its partial file already holds
    bool staged = false;     // a complete staging folder the run reuses
    std::vector<std::pair<std::string, std::string>> files() const {
      std::vector<std::pair<std::string, std::string>> out = {{file->name, file->data}};
      out.insert(out.end(), file->extras.begin(), file->extras.end());
      return out;
    }
  };

  fs::path staging() const { return game_dir() / "_update"; }
  fs::path game_dir() const { return fs::weakly_canonical(box_.game()); }

  std::vector<PendingPack> pending() const {
    std::vector<PendingPack> out;
    for (const PublishedFile& f : build_) {
      const fs::path primary = box_.game() / f.name;
      if (fs::is_regular_file(primary) && read_file(primary) == f.data) continue;
      PendingPack p;
      p.file = &f;
      const std::string path = pack_path_of(f);
      p.stem = path.substr(std::string("/packs/").size(), path.size() - std::string("/packs/.zip").size());
      p.bytes = tenant_.body_of(path);
      std::error_code ec;
      const fs::path part = staging() / (p.stem + ".zip.part");
      if (fs::is_regular_file(part, ec)) p.part = fs::file_size(part, ec);
      const fs::path dir = staging() / p.stem;
      p.staged = fs::is_regular_file(dir / ".complete", ec);
      for (const auto& [name, data] : p.files()) {
        p.staged =
            p.staged && fs::is_regular_file(dir / name, ec) && fs::file_size(dir / name, ec) == data.size();
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  // Every file of the build as the game folder holds it now ("" when missing).
  std::map<std::string, std::string> game_files() const {
    std::map<std::string, std::string> out;
    auto take = [&](const std::string& name) {
      const fs::path p = box_.game() / name;
      out[name] = fs::is_regular_file(p) ? read_file(p) : std::string();
    };
    for (const PublishedFile& f : build_) {
      take(f.name);
      for (const auto& [name, data] : f.extras) take(name);
    }
    return out;
  }

  // A rename of a staged file into the game folder.
  bool is_placement(const FileCall& c) const {
    if (c.kind != FileCall::Kind::Rename) return false;
    const fs::path s = staging();
    auto below = [](const fs::path& p, const fs::path& dir) {
      const auto rel = p.lexically_relative(dir);
      return !rel.empty() && *rel.begin() != "..";
    };
    return below(c.path, s) && !below(c.path, s / "_self") && !below(c.path, s / "_old") &&
           below(c.to, game_dir()) && !below(c.to, s);
  }

  struct Kill {
    Point point = Point::PackDownload;
    const PendingPack* pack = nullptr;
    std::uint64_t cut = 0;  // the held transfer's bytes
    std::size_t k = 0;      // the held call is the k-th of its kind
  };

  // The point drawn (or the next one that this state allows), with its
  // pack, byte and count, from two draws whatever the point.
  std::optional<Kill> plan_kill(Point drawn, const std::vector<PendingPack>& pend) {
    const std::uint64_t pick = rng_();
    const std::uint64_t pos = rng_();
    std::vector<Point> order = {Point::PackDownload, Point::Extraction, Point::Staged, Point::Commit};
    if (drawn == Point::PackageDownload || drawn == Point::Swap)
      order = {Point::PackageDownload, Point::Swap};
    const auto first = std::find(order.begin(), order.end(), drawn);
    std::rotate(order.begin(), first, order.end());
    for (const Point p : order) {
      if (needs_gate(p) && !SyscallGate::supported()) continue;
      Kill k;
      k.point = p;
      std::vector<const PendingPack*> cands;
      std::size_t files = 0;
      for (const PendingPack& pp : pend) {
        files += pp.files().size();
        if (p == Point::PackDownload && !pp.staged && pp.part + 1 < pp.bytes.size()) cands.push_back(&pp);
        if (p == Point::Extraction && !pp.staged) cands.push_back(&pp);
      }
      switch (p) {
        case Point::PackDownload:
        case Point::Extraction:
          if (cands.empty()) continue;
          k.pack = cands[pick % cands.size()];
          if (p == Point::PackDownload) {
            k.cut = k.pack->part + 1 + pos % (k.pack->bytes.size() - 1 - k.pack->part);
          } else {
            // The pack's files are created one by one, then its marker: the
            // hold finds at least one file unpacked and the marker missing.
            k.k = 2 + pos % k.pack->files().size();
          }
          return k;
        case Point::Staged:
          if (pend.empty()) continue;
          k.k = 1;
          return k;
        case Point::Commit:
          if (files < 2) continue;
          k.k = 2 + pos % (files - 1);  // at least one placed, at least one not
          return k;
        case Point::PackageDownload:
          if (tenant_.package_size() < 2) continue;
          k.cut = 1 + pos % (tenant_.package_size() - 1);
          return k;
        case Point::Swap:
          return k;
      }
    }
    return std::nullopt;
  }

  // One run killed at the point drawn; true when the kill hit a running
  // launcher (false when the run had already ended by itself).
  bool killed_run(Point drawn, const std::string& old_exe, const std::string& new_exe) {
    const std::size_t outdated_before = mismatches().size();
    const std::vector<PendingPack> pend = pending();
    const std::optional<Kill> kill = plan_kill(drawn, pend);
    if (!kill) return false;  // nothing left that any point needs
    const std::map<std::string, std::string> before = game_files();
    const fs::path exe = game_dir() / box_.exe().filename();
    const fs::path pack_dir = kill->pack != nullptr ? staging() / kill->pack->stem : fs::path();
    std::size_t seen = 0;
    auto decide = [&](const FileCall& c) {
      switch (kill->point) {
        case Point::Extraction:
          if (c.kind != FileCall::Kind::Create || c.path.lexically_relative(pack_dir).empty() ||
              *c.path.lexically_relative(pack_dir).begin() == "..")
            return false;
          return ++seen == kill->k;
        case Point::Staged:
        case Point::Commit:
          return is_placement(c) && ++seen == kill->k;
        case Point::Swap:
          return c.kind == FileCall::Kind::Rename && c.to == exe;
        default:
          return false;
      }
    };
    std::optional<SyscallGate> gate;
    fs::path held_file;
    if (needs_gate(kill->point)) gate.emplace(decide);
    if (kill->point == Point::PackDownload) {
      tenant_.hold_after(pack_path_of(*kill->pack->file), kill->cut);
      held_file = staging() / (kill->pack->stem + ".zip.part");
    } else if (kill->point == Point::PackageDownload) {
      tenant_.hold_after("/launcher/client.zip", kill->cut);
      held_file = staging() / "_self" / "client.zip";
    }

    auto child = box_.start(gate ? gate->before_exec() : BeforeExec{});
    if (gate) {
      EXPECT_TRUE(gate->adopt()) << gate->failure();
    }
    // Waits for the point itself, never for a time: the limit only ends a
    // run that hangs.
    const auto limit = Clock::now() + std::chrono::seconds(60);
    bool reached = false;
    while (!reached && child->running() && Clock::now() < limit) {
      if (gate) {
        reached = gate->wait_held(milliseconds(50));
      } else {
        std::error_code ec;
        reached = fs::is_regular_file(held_file, ec) && fs::file_size(held_file, ec) == kill->cut;
        if (!reached) std::this_thread::sleep_for(milliseconds(1));
      }
    }
    const bool hit = child->kill_now();
    const auto ended = child->wait_for(std::chrono::seconds(10));
    tenant_.release_hold();
    EXPECT_TRUE(ended.has_value());
    const char* name = point_name(kill->point);
    EXPECT_TRUE(reached) << "the run never reached the point " << name;
    EXPECT_TRUE(hit) << "the run ended before the kill at " << name;
    const std::vector<FileCall> passed = gate ? gate->passed() : std::vector<FileCall>{};
    const std::optional<FileCall> held = gate ? gate->held() : std::nullopt;
    if (gate) {
      EXPECT_EQ(gate->failure(), "");
    }
    gate.reset();
    const std::size_t api_at_end = tenant_.api_requests();
    if (hit) {
      const std::string where = left_behind(outdated_before);
      ++kills_by_state_[where];
      ++kills_by_point_[name];
      const auto torn = torn_files(old_exe, new_exe);
      EXPECT_TRUE(torn.empty()) << "killed during " << where << ": " << torn.size()
                                << " files hold neither build, first " << (torn.empty() ? "" : torn.front());
      if (reached) landed_where_planned(*kill, before, passed, held, old_exe, new_exe);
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

  // The files as the point leaves them.
  void landed_where_planned(const Kill& kill, const std::map<std::string, std::string>& before,
                            const std::vector<FileCall>& passed, const std::optional<FileCall>& held,
                            const std::string& old_exe, const std::string& new_exe) {
    SCOPED_TRACE(point_name(kill.point));
    const std::map<std::string, std::string> now = game_files();
    switch (kill.point) {
      case Point::PackDownload: {
        // The partial file holds exactly the bytes sent, and nothing is placed.
        const fs::path part = staging() / (kill.pack->stem + ".zip.part");
        EXPECT_TRUE(read_file(part) == kill.pack->bytes.substr(0, kill.cut)) << part;
        EXPECT_TRUE(now == before) << "a file was placed before every pack was staged";
        break;
      }
      case Point::Extraction: {
        // The pack's folder holds its first k-1 files, complete, and no marker;
        // the game folder is as it was.
        const fs::path dir = staging() / kill.pack->stem;
        const auto files = kill.pack->files();
        EXPECT_FALSE(fs::exists(dir / ".complete")) << dir;
        for (std::size_t i = 0; i < files.size(); ++i) {
          const fs::path p = dir / files[i].first;
          if (i + 1 < kill.k) {
            EXPECT_TRUE(fs::is_regular_file(p) && read_file(p) == files[i].second) << p;
          } else {
            EXPECT_FALSE(fs::exists(p)) << p << " unpacked after the held point";
          }
        }
        EXPECT_TRUE(now == before) << "a file was placed while a pack was still unpacked";
        break;
      }
      case Point::Staged: {
        // Every pack is staged with its marker; nothing is placed yet.
        for (const PendingPack& p : pending()) {
          EXPECT_TRUE(fs::is_regular_file(staging() / p.stem / ".complete")) << p.stem << " not staged";
        }
        EXPECT_TRUE(now == before) << "a file was placed before the first placement";
        break;
      }
      case Point::Commit: {
        // The k-1 placements made hold the new build; the held one and every
        // file not yet placed are as they were.
        std::map<std::string, std::string> published;
        for (const PublishedFile& f : build_) {
          published[f.name] = f.data;
          for (const auto& [name, data] : f.extras) published[name] = data;
        }
        const fs::path game = game_dir();
        std::set<std::string> placed;
        for (const FileCall& c : passed) {
          if (is_placement(c)) placed.insert(c.to.lexically_relative(game).generic_string());
        }
        EXPECT_EQ(placed.size() + 1, kill.k) << "placements before the held one";
        for (const std::string& name : placed) EXPECT_TRUE(now.at(name) == published.at(name)) << name;
        ASSERT_TRUE(held.has_value());
        const std::string held_name = held->to.lexically_relative(game).generic_string();
        EXPECT_EQ(placed.count(held_name), 0u);
        EXPECT_TRUE(now.count(held_name) != 0 && now.at(held_name) == before.at(held_name))
            << held_name << " changed before its placement";
        for (const auto& [name, data] : now) {
          if (placed.count(name) == 0) {
            EXPECT_TRUE(data == before.at(name)) << name << " placed out of turn";
          }
        }
        break;
      }
      case Point::PackageDownload: {
        const fs::path zip = staging() / "_self" / "client.zip";
        EXPECT_TRUE(read_file(zip) == tenant_.body_of("/launcher/client.zip").substr(0, kill.cut)) << zip;
        EXPECT_TRUE(read_file(box_.exe()) == old_exe) << "the launcher changed during its download";
        EXPECT_TRUE(now == before);
        break;
      }
      case Point::Swap: {
        // The new launcher is unpacked and complete, the old one has its
        // second name, and the executable's own name is still the old one.
        EXPECT_TRUE(read_file(box_.exe()) == old_exe);
        EXPECT_TRUE(read_file(staging() / "_self" / "client.exe.new") == new_exe);
        bool backup = false;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(staging() / "_old", ec))
          backup = backup || read_file(e.path()) == old_exe;
        EXPECT_TRUE(backup) << "no backup of the running launcher before the swap";
        EXPECT_TRUE(now == before);
        break;
      }
    }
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
  std::map<std::string, int> kills_by_point_;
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
      std::vector<Point> choices = {Point::PackDownload, Point::Extraction, Point::Extraction,
                                    Point::Staged,       Point::Commit,     Point::Commit};
      if (self_update) choices = {Point::PackageDownload, Point::Swap, Point::Swap};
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
  for (const auto& [point, n] : kills_by_point_) std::printf("  killed at %s: %d\n", point.c_str(), n);
  for (const auto& [state, n] : kills_by_state_) std::printf("  killed during %s: %d\n", state.c_str(), n);
  EXPECT_GE(kills, kEnoughKills) << "too few kills landed in the time budget";
  // The swap of the launcher leaves no moment without one: the test never
  // has to put a backup back itself.
  EXPECT_EQ(restored_, 0) << "a kill left the launcher missing";
}

}  // namespace
}  // namespace launcher::test
