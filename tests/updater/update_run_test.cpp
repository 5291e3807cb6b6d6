// Whole update runs against the pack server: outcomes, status texts, queue
// split and order, batch commit, and what a stopped run leaves for the next.
#include "updater/update_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/own_process.h"
#include "support/pack_server.h"
#include "support/scratch.h"
#include "support/update_run_fixture.h"
#include "telemetry/context.h"
#include "telemetry/telemetry.h"
#include "updater/download.h"

namespace launcher::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Fault;

constexpr std::uint64_t kTime = 1700000000;

std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>('a' + ((x >> 24) % 26));
  }
  return s;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Every file below `root` with its content (the "_update" folder left out).
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (rel.rfind("_update", 0) == 0) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = test::read_file(it->path());
  }
  return out;
}

// Sets or clears the file's immutable flag; false where that is not to be had.
bool set_immutable(const fs::path& p, bool on) {
#if defined(__linux__)
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
#else
  return ::chflags(p.c_str(), on ? UF_IMMUTABLE : 0) == 0;
#endif
}

// Runs `body` in a child process (telemetry is configured once per
// process); its failures are printed and make the child exit with 1.
using test::in_own_process;

// The bodies of the log items in the envelopes a receiver was sent.
std::vector<std::string> sent_log_items(const test::LoopbackServer& receiver) {
  std::vector<std::string> out;
  for (const test::RawRequest& r : receiver.requests()) {
    if (!r.path().ends_with("/envelope/")) continue;
    std::size_t start = 0;
    for (std::size_t nl; (nl = r.body.find('\n', start)) != std::string::npos; start = nl + 1) {
      const auto line = nlohmann::json::parse(r.body.substr(start, nl - start), nullptr, false);
      if (!line.is_object() || !line.contains("items")) continue;
      for (const auto& item : line["items"]) out.push_back(item.value("body", std::string()));
    }
  }
  return out;
}

class UpdateRunTest : public test::UpdateRunFixture {
 protected:
  // A list item whose pack (served at /p/<name>) holds the file `name` with
  // `content`. The listed pack size is the archive's unless given.
  void add(const std::string& name, const std::string& content, std::optional<std::uint64_t> listed = {}) {
    const std::string zip = test::make_zip({item(name, content)});
    server.put("/p/" + name, zip);
    PackEntry e = test::make_pack_entry(game, name, content, kTime);
    e.url = server.url("/p/" + name);
    e.pack_size = listed.value_or(zip.size());
    list.push_back(e);
    sources[name] = content;
  }
  static test::ZipItem item(std::string name, std::string data) {
    test::ZipItem z;
    z.name = std::move(name);
    z.data = std::move(data);
    return z;
  }
  UpdateRunResult run(std::optional<FileListResult> given = {}) {
    FileListResult input = given ? std::move(*given) : FileListResult(list);
    return run_update(std::move(input), client, server.url(""), game, sink, counters, cancel, options);
  }
  void expect_counters_consistent(bool complete) const {
    EXPECT_LE(counters.bytes_done.load(), counters.bytes_total.load());
    EXPECT_LE(counters.unpack_done.load(), counters.unpack_total.load());
    EXPECT_LE(counters.bytes_done.load(), counters.bytes_transferred.load() + counters.bytes_total.load());
    if (complete) {
      EXPECT_EQ(counters.bytes_done.load(), counters.bytes_total.load());
      EXPECT_EQ(counters.unpack_done.load(), counters.unpack_total.load());
      EXPECT_EQ(counters.packs_done.load(), counters.packs_total.load());
    }
  }

  fs::path game = dir.path() / "game";
  std::vector<PackEntry> list;
  std::map<std::string, std::string> sources;
};

TEST_F(UpdateRunTest, UnusableFileListsSkipTheRun) {
  struct Case {
    FileListResult input;
    std::string reason;
  };
  std::vector<Case> cases;
  cases.push_back({err(UpdateError(Transient{"zaman aşımı", "TimeoutException", true})),
                   "Güncelleme sunucusuna ulaşılamadı (zaman aşımı)"});
  cases.push_back({err(UpdateError(Permanent{"HTTP 404"})), "Sunucudan dosya listesi alınamadı (HTTP 404)"});
  cases.push_back({std::vector<PackEntry>{}, "Sunucudan boş dosya listesi geldi"});
  for (Case& c : cases) {
    const UpdateRunResult r = run(std::move(c.input));
    EXPECT_EQ(r.kind, UpdateRunResult::Kind::Skipped);
    EXPECT_EQ(r.reason, c.reason);
  }
  EXPECT_EQ(sink.statuses(), std::vector<std::string>(3, "Dosya listesi alınıyor..."));
}

TEST_F(UpdateRunTest, InstallsThenFindsEverythingCurrent) {
  add("a.bin", pattern(100'000, 1));
  add("sub/b.bin", pattern(3'000, 2));
  add("c.bin", pattern(0, 3));
  test::write_file(game / "_update/_old/launcher.bak", "old");
  test::write_file(game / "a.bin", "outdated");

  const UpdateRunResult first = run();
  ASSERT_EQ(first.kind, UpdateRunResult::Kind::Completed);
  EXPECT_EQ(tree(game), sources);
  EXPECT_FALSE(fs::exists(game / "_update"));
  expect_counters_consistent(true);
  const auto statuses = sink.statuses();
  EXPECT_EQ(statuses.front(), "Dosya listesi alınıyor...");
  EXPECT_TRUE(contains(statuses, "3 dosya kontrol ediliyor..."));
  EXPECT_TRUE(contains(statuses, "Dosyalar yerleştiriliyor..."));
  EXPECT_EQ(statuses.back(), "Güncelleme başarıyla tamamlandı! (3 dosya)");
  EXPECT_EQ(sink.counts().back(), (std::pair<std::uint64_t, std::uint64_t>{3, 3}));

  // The next run finds every file current and makes no request.
  const std::size_t requests = server.request_count();
  fs::create_directories(game / "_update");
  const UpdateRunResult second = run();
  EXPECT_EQ(second.kind, UpdateRunResult::Kind::Completed);
  EXPECT_EQ(server.request_count(), requests);
  EXPECT_EQ(sink.statuses().back(), "Tüm dosyalar güncel!");
  EXPECT_EQ(sink.counts().back(), (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  EXPECT_FALSE(fs::exists(game / "_update"));
}

TEST_F(UpdateRunTest, QueuesSplitAtTwoMebibytesAndKeepTheirOrders) {
  std::vector<PackEntry> plan(7);
  const std::uint64_t sizes[] = {300 << 10, 2'097'152, 100 << 10, 2'097'151, 10 << 20, 200 << 10, 3 << 20};
  for (std::size_t i = 0; i < plan.size(); ++i) {
    plan[i].name = test::numbered("p", static_cast<long long>(i));
    plan[i].expected_download = sizes[i];
  }
  plan.push_back(plan[2]);  // an equal size keeps plan order
  plan.back().name = "p7";
  auto names = [](const std::vector<PackEntry*>& q) {
    std::vector<std::string> out;
    for (const PackEntry* e : q) out.push_back(e->name);
    return out;
  };
  const PackQueues q = split_queues(plan);
  EXPECT_EQ(names(q.small), (std::vector<std::string>{"p2", "p7", "p5", "p0", "p3"}));
  EXPECT_EQ(names(q.large), (std::vector<std::string>{"p4", "p6", "p1"}));
}

TEST_F(UpdateRunTest, SmallAndLargePoolsRunAtTheSameTime) {
  // Each pack's answer waits until the other pack has been asked for: the
  // run completes only when both pools work at once.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, bool> asked;
  test::LoopbackServer meeting([&](const test::RawRequest& r, test::Connection& c) {
    std::unique_lock<std::mutex> lock(mu);
    asked[r.path()] = true;
    cv.notify_all();
    const std::string other = r.path() == "/small" ? "/large" : "/small";
    const bool met = cv.wait_for(lock, 2s, [&] { return asked[other]; });
    lock.unlock();
    const std::string name = r.path().substr(1) + ".bin";
    if (!met) {
      c.respond(404);
      return;
    }
    c.respond(200, {}, test::make_zip({item(name, "data of " + name)}));
  });
  for (const auto& [name, listed] :
       {std::pair<std::string, std::uint64_t>{"small", 100 << 10}, {"large", 50 << 20}}) {
    PackEntry e = test::make_pack_entry(game, name + ".bin", "data of " + name + ".bin", kTime);
    e.url = meeting.url() + "/" + name;
    e.pack_size = listed;
    list.push_back(e);
  }
  const UpdateRunResult r = run();
  EXPECT_EQ(r.kind, UpdateRunResult::Kind::Completed);
  EXPECT_EQ(test::read_file(game / "large.bin"), "data of large.bin");
  // The announced sizes replaced the listed ones in the totals.
  expect_counters_consistent(true);
  EXPECT_LT(counters.bytes_total.load(), 1 << 20);
}

TEST_F(UpdateRunTest, FailedPacksFailTheRunAndCommitNothing) {
  add("good.bin", "fine");
  for (int i = 0; i < 11; ++i) {
    const std::string name = "missing" + std::to_string(i) + ".bin";
    add(name, "x");
    server.always("/p/" + name, Fault::Status404);
  }
  test::write_file(game / "good.bin", "old");

  const UpdateRunResult r = run();
  EXPECT_EQ(r.kind, UpdateRunResult::Kind::Failed);
  EXPECT_EQ(sink.statuses().back(), "Güncelleme tamamlandı! Başarılı: 1, Başarısız: 11");
  EXPECT_EQ(errors_with("DOWNLOAD_FAILED_missing3.bin"), (std::vector<std::string>{"HTTP 404"}));
  const auto partial = errors_with("DOWNLOAD_PARTIAL_FAIL");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].rfind("Failed files:\n", 0), 0u);
  EXPECT_EQ(std::count(partial[0].begin(), partial[0].end(), '\n'), 10);  // header line + ten texts
  EXPECT_NE(partial[0].find(": HTTP 404"), std::string::npos);
  EXPECT_EQ(test::read_file(game / "good.bin"), "old");
  EXPECT_TRUE(fs::exists(game / "_update/good.bin.1/.complete"));  // staged for the next run
  expect_counters_consistent(false);
}

TEST_F(UpdateRunTest, ALostConnectionIsResumedByTheNextRun) {
  in_own_process([&] {
    // Telemetry of this process goes to a loopback receiver (the whole case
    // runs in a process of its own, as telemetry is configured once).
    test::LoopbackServer sentry(
        [](const test::RawRequest&, test::Connection& c) { c.respond(200, {}, "{}"); });
    telemetry::init_telemetry_with(telemetry::TelemetryInit{
        "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(sentry.port()) + "/4242",
        dir.path(), dir.path() / "no-sw_vers", "dahlia"});
    ASSERT_TRUE(telemetry::telemetry_enabled());
    // Five packs in one queue; the third loses the connection after half of
    // its body, the last two are mid-body when the run stops.
    for (int i = 0; i < 5; ++i) add("f" + std::to_string(i) + ".bin", pattern(40'000 + 1000 * i, 10 + i));
    options.retry_base = 100ms;
    server.script("/p/f2.bin", {Fault::ShortBody, Fault::Status503, Fault::Status503});
    // The third pack starts to fail only once the first two are staged.
    server.hold_until("/p/f2.bin", [&] { return counters.packs_done.load() >= 2; });
    server.script("/p/f3.bin", {Fault::Stall});
    server.script("/p/f4.bin", {Fault::Stall});
    test::write_file(game / "f0.bin", "installed before");
    const auto before = tree(game);

    const UpdateRunResult first = run();
    ASSERT_EQ(first.kind, UpdateRunResult::Kind::Skipped);
    EXPECT_EQ(first.reason,
              "Güncelleme sırasında sunucu bağlantısı koptu (HTTP 503), güncelleme bir sonraki açılışta "
              "kaldığı yerden "
              "devam edecek");
    EXPECT_EQ(counters.packs_done.load(), 2);
    // The warning the run sent: one log item naming the lost pack.
    telemetry::flush_telemetry_on_exit();
    EXPECT_EQ(
        sent_log_items(sentry),
        (std::vector<std::string>{
            "[UPDATE_SKIPPED] dosya: f2.bin, host: 127.0.0.1, hata: HttpRequestException(HttpStatus 503), "
            "ilerleme: 2/5, toplu yerleştirme"}));
    EXPECT_EQ(tree(game), before);  // nothing placed
    EXPECT_TRUE(sink.errors().empty());
    expect_counters_consistent(false);
    ASSERT_TRUE(fs::exists(game / "_update/f2.bin.1.zip.part"));
    const auto kept = fs::file_size(game / "_update/f2.bin.1.zip.part");

    const std::size_t asked_before = server.request_count();
    const UpdateRunResult second = run();
    ASSERT_EQ(second.kind, UpdateRunResult::Kind::Completed);
    EXPECT_EQ(tree(game), sources);
    expect_counters_consistent(true);
    const auto requests = server.requests();
    std::map<std::string, std::optional<std::string>> ranges;
    for (std::size_t i = asked_before; i < requests.size(); ++i)
      ranges[requests[i].path()] = requests[i].header("Range");
    EXPECT_FALSE(ranges.count("/p/f0.bin"));  // staged packs are reused
    EXPECT_FALSE(ranges.count("/p/f1.bin"));
    ASSERT_TRUE(ranges.count("/p/f2.bin"));
    EXPECT_TRUE(ranges["/p/f2.bin"].has_value());
    EXPECT_EQ(*ranges["/p/f2.bin"], "bytes=" + std::to_string(kept) + "-");  // from where the part ends
  });
}

TEST_F(UpdateRunTest, ACommitFailureIsReportedAfterEveryAttempt) {
  add("blocked.bin", "new");
  // A file nobody may replace, not even the superuser: an immutable one.
  test::write_file(game / "blocked.bin", "keep");
  if (!set_immutable(game / "blocked.bin", true)) GTEST_SKIP() << "immutable files unavailable here";
  const auto start = std::chrono::steady_clock::now();
  const UpdateRunResult r = run();
  set_immutable(game / "blocked.bin", false);
  EXPECT_EQ(r.kind, UpdateRunResult::Kind::Failed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19ms);  // 20 attempts, 1 ms apart
  const auto commit = errors_with("COMMIT_FAILED");
  ASSERT_EQ(commit.size(), 1u);
  EXPECT_FALSE(commit[0].empty());
  EXPECT_EQ(sink.statuses().back(), "Dosyalar yerleştirilemedi: " + commit[0]);
  EXPECT_EQ(test::read_file(game / "blocked.bin"), "keep");
}

TEST_F(UpdateRunTest, CommitLeavesNoFolderOfAPlacedPackAndKeepsTheRestStaged) {
  // More packs than the commit has folder-removal threads, one of them
  // blocked: whichever packs the commit reached before it are placed and
  // their staging folders gone by the time the run returns; the blocked one
  // and every pack after it stay staged for the next run.
  for (int i = 0; i < 40; ++i) add(test::numbered("p", i, ".bin"), pattern(2'000 + 100 * i, 40 + i));
  add("blocked.bin", "new");
  test::write_file(game / "blocked.bin/inner", "keep");
  ASSERT_EQ(run().kind, UpdateRunResult::Kind::Failed);
  ASSERT_EQ(errors_with("COMMIT_FAILED").size(), 1u);
  EXPECT_TRUE(fs::exists(game / "_update/blocked.bin.1/.complete"));
  for (const PackEntry& e : list) {
    SCOPED_TRACE(e.name);
    if (e.name == "blocked.bin") continue;
    const bool is_placed = fs::is_regular_file(game / e.name);
    if (is_placed) {
      EXPECT_EQ(test::read_file(game / e.name), sources[e.name]);
      EXPECT_FALSE(fs::exists(e.pack_dir));
    } else {
      EXPECT_TRUE(fs::exists(join_path(e.pack_dir, ".complete")));
    }
  }

  // Unblocked, the next run places the rest and leaves no staging area.
  fs::remove_all(game / "blocked.bin");
  ASSERT_EQ(run().kind, UpdateRunResult::Kind::Completed);
  EXPECT_EQ(tree(game), sources);
  EXPECT_FALSE(fs::exists(game / "_update"));
}

// A sink whose status report fails a check while one pack is fetched: the
// worker holding that pack ends without staging or failing it.
class CrashingSink : public test::RecordingSink {
 public:
  explicit CrashingSink(std::string status) : status_(std::move(status)) {}
  void report_status(std::string_view text) override {
    LAUNCHER_CHECK(text != status_, "status report failed");
    RecordingSink::report_status(text);
  }

 private:
  std::string status_;
};

TEST_F(UpdateRunTest, AWorkerEndingWithoutAnOutcomeFailsTheRunAndCommitsNothing) {
  add("a.bin", "new a");
  add("b.bin", "new b");
  add("c.bin", "new c");
  test::write_file(game / "a.bin", "installed");
  const auto before = tree(game);
  CrashingSink crashing("İndiriliyor: b.bin");
  const UpdateRunResult r =
      run_update(FileListResult(list), client, server.url(""), game, crashing, counters, cancel, options);
  EXPECT_EQ(r.kind, UpdateRunResult::Kind::Failed);
  EXPECT_EQ(tree(game), before);  // the packs that were staged are not placed
  std::vector<std::string> partial;
  for (const auto& e : crashing.errors()) {
    if (e.code == "DOWNLOAD_PARTIAL_FAIL") partial.push_back(e.detail);
  }
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0], "Failed files:\nb.bin: not processed (the worker ended unexpectedly)");
}

TEST_F(UpdateRunTest, CancelLeavesTheGameFolderUntouched) {
  add("a.bin", pattern(200'000, 30));
  add("b.bin", pattern(300'000, 31));
  server.always("/p/a.bin", Fault::Stall);
  server.always("/p/b.bin", Fault::Stall);
  add("c.bin", "staged before the cancel");  // served whole
  test::write_file(game / "a.bin", "installed");
  const auto before = tree(game);
  const fs::path staged = game / "_update" / "c.bin.1";
  std::thread canceller([&] {
    while (server.stalled().load() < 2 || !fs::exists(staged / ".complete")) std::this_thread::sleep_for(1ms);
    cancel = true;
  });
  const UpdateRunResult r = run();
  canceller.join();
  EXPECT_EQ(r.kind, UpdateRunResult::Kind::Cancelled);
  EXPECT_EQ(sink.statuses().back(), "İşlem iptal edildi.");
  // The staged pack waits for the next run; nothing of it was placed.
  EXPECT_EQ(tree(game), before);
  EXPECT_EQ(test::read_file(staged / "c.bin"), "staged before the cancel");
  EXPECT_TRUE(sink.errors().empty());
  expect_counters_consistent(false);
}

}  // namespace
}  // namespace launcher::updater
