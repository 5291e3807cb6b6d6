// Hostile servers against the launcher's real request paths: the file-list
// fetch, the update run's pack downloads and extraction, the self-update
// check and installation, the branding refresh and the telemetry post. Each
// answer is built to hurt — trickled one byte at a time, never ending,
// announcing gigabytes, redirecting in a circle, inflating far beyond what it
// claims, oversized, or not UTF-8 — and each must end in the ordinary error
// path, within its time limit, with bounded memory and nothing lost in the
// game folder.
//
// Time-outs are shortened through the options the code offers (client read
// and connect time-outs, the file list's deadline, the retry pauses), so no
// case waits for the product's 10 s. Memory is judged by the growth of this
// process's peak resident size over each row, the peak being reset before
// every row (Linux), so a large row cannot hide the ones after it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "branding/appearance.h"
#include "self_update/check.h"
#include "self_update/install.h"
#include "support/hostile_answers.h"
#include "support/image_fixtures.h"
#include "support/loopback_server.h"
#include "support/pack_server.h"
#include "support/scratch.h"
#include "telemetry/transport.h"
#include "updater/file_list.h"
#include "updater/update_run.h"
#include "updater_ui/model/image.h"
#include "updater_ui/model/progress.h"

namespace launcher::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint64_t kMemoryBudgetKib = 64 * 1024;  // growth allowed per case
#if defined(RELIABILITY_SANITIZED)
constexpr double kSlow = 6.0;           // time limits are widened under a sanitizer
constexpr bool kMemoryChecked = false;  // and the shadow memory is not ours to judge
#else
constexpr double kSlow = 1.0;
constexpr bool kMemoryChecked = true;
#endif

#if defined(__linux__)
std::uint64_t status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  }
  ADD_FAILURE() << "no " << key << " in /proc/self/status";
  return 0;
}
#endif

// The resident size a case's growth is judged from. On Linux the peak
// (VmHWM) is first reset to the current size, so every row of a table
// measures its own peak; elsewhere the process's peak so far is the base.
std::uint64_t peak_rss_kib() {
#if defined(__linux__)
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5" << std::flush;
  EXPECT_TRUE(reset.good()) << "the peak resident size could not be reset";
  return status_kib("VmRSS:");
#else
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_maxrss) / 1024;
#endif
}

// The peak resident size since the last peak_rss_kib().
std::uint64_t row_peak_kib() {
#if defined(__linux__)
  return status_kib("VmHWM:");
#else
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_maxrss) / 1024;
#endif
}

void expect_memory_bounded(std::uint64_t base) {
  if (kMemoryChecked) {
    const std::uint64_t peak = row_peak_kib();
    EXPECT_LT(peak > base ? peak - base : 0, kMemoryBudgetKib);
  }
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

updater::HttpClientOptions short_timeouts() {
  updater::HttpClientOptions o;
  o.connect_timeout = milliseconds(500);
  o.read_timeout = milliseconds(400);
  return o;
}

// ---- the file list ---------------------------------------------------------

struct FileListCase {
  const char* name;
  LoopbackServer::Handler handler;
  bool expect_ok;
  bool expect_timed_out;
  std::size_t expect_requests;  // two attempts unless a time-out ended the first
};

TEST(HostileFileList, EveryHostileAnswerEndsInOneBoundedError) {
  const std::string big_ok = R"({"zip_files": [])" + std::string(10 * 1024 * 1024 - 17, ' ') + "}";
  ASSERT_EQ(big_ok.size(), updater::kFileListBodyLimit);
  const std::vector<FileListCase> cases = {
      {"slowloris body", [](const RawRequest&, Connection& c) { slowloris_body(c, milliseconds(150)); },
       false, true, 1},
      {"slowloris head", [](const RawRequest&, Connection& c) { slowloris_head(c, milliseconds(150)); },
       false, true, 1},
      {"endless body", [](const RawRequest&, Connection& c) { endless_body(c); }, false, false, 2},
      {"10 MiB + 1 byte", [&big_ok](const RawRequest&, Connection& c) { c.respond(200, {}, big_ok + " "); },
       false, false, 2},
      {"exactly 10 MiB", [&big_ok](const RawRequest&, Connection& c) { c.respond(200, {}, big_ok); }, true,
       false, 1},
      {"invalid UTF-8",
       [](const RawRequest&, Connection& c) {
         c.respond(200, {}, "{\"zip_files\": [], \"x\": \"\xff\xfe\"}");
       },
       false, false, 2},
      {"5 GB Content-Length",
       [](const RawRequest&, Connection& c) { five_gigabytes(c, R"({"zip_files": []})"); }, false, false, 2},
      {"redirect loop", redirect_to_self, false, false, 12},
  };
  for (const FileListCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackServer server(tc.handler);
    updater::HttpClient client(short_timeouts());
    updater::FileListFetchOptions options;
    options.deadline = milliseconds(800);
    options.retry_pause = milliseconds(20);
    const std::uint64_t rss0 = peak_rss_kib();
    const auto t0 = Clock::now();
    auto result = updater::fetch_file_list(client, server.url(), options);
    const double took = seconds_since(t0);
    EXPECT_EQ(result.has_value(), tc.expect_ok);
    if (!result) {
      EXPECT_TRUE(result.error().is_transient()) << result.error().message();
      EXPECT_EQ(result.error().timed_out(), tc.expect_timed_out) << result.error().message();
    }
    EXPECT_LT(took, 3.0 * kSlow);
    expect_memory_bounded(rss0);
    server.stop();
    EXPECT_LE(server.request_count(), tc.expect_requests);
    EXPECT_GE(server.request_count(), tc.expect_requests == 12 ? 2u : tc.expect_requests);
  }
}

// ---- packs through the whole update run -----------------------------------

class HostilePacks : public ::testing::Test {
 protected:
  HostilePacks() : client_(short_timeouts()) {
    write_file(game_ / "keep.bin", "current content");
    write_file(game_ / "game.bin", "the installed game, version 1");
  }

  // The list: keep.bin (current on disk) and game.bin (outdated), whose pack
  // lives at `pack_url`.
  updater::FileListResult file_list(const std::string& pack_url, const std::string& new_content,
                                    std::uint64_t pack_size) {
    fs::last_write_time(
        game_ / "keep.bin",
        std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1'700'000'000}}));
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", crc32_of(new_content));
    const std::string text =
        R"({"zip_files": [{"zip_file": {"url": "http://127.0.0.1:1/keep.zip", "version": "1"},
             "original_file": {"name": "keep.bin", "size": 15, "last_modified": 1700000000}},
           {"zip_file": {"url": ")" +
        pack_url + R"(", "size": )" + std::to_string(pack_size) + R"(, "version": "2"},
             "original_file": {"name": "game.bin", "size": )" +
        std::to_string(new_content.size()) + R"(, "crc32": ")" + crc +
        R"(", "last_modified": 1700000500}}]})";
    return updater::parse_file_list(text);
  }

  updater::UpdateRunResult run(updater::FileListResult list, const std::atomic<bool>& cancel) {
    updater::UpdateRunOptions o;
    o.retry_base = milliseconds(10);
    o.fs_retry = updater::RetryPolicy{3, milliseconds(5)};
    return updater::run_update(std::move(list), client_, "http://127.0.0.1:1", game_.path(), sink_, counters_,
                               cancel, o);
  }

  void expect_game_untouched() {
    EXPECT_EQ(read_file(game_ / "keep.bin"), "current content");
    EXPECT_EQ(read_file(game_ / "game.bin"), "the installed game, version 1");
  }

  ScratchDir game_;
  updater::HttpClient client_;
  RecordingSink sink_;
  ui::TransferCounters counters_;
};

TEST_F(HostilePacks, AnnouncedGigabytesOnATinyPackStopTheRunAsAConnectionLoss) {
  const std::string pack = make_zip({ZipItem{"game.bin", "new game", true, {}, {}}});
  LoopbackServer server([&pack](const RawRequest&, Connection& c) { five_gigabytes(c, pack); });
  std::atomic<bool> cancel{false};
  const auto t0 = Clock::now();
  const std::uint64_t rss0 = peak_rss_kib();
  const auto r = run(file_list(server.url() + "/p.zip", "new game", pack.size()), cancel);
  EXPECT_EQ(r.kind, updater::UpdateRunResult::Kind::Skipped) << r.reason;
  EXPECT_NE(r.reason.find("Güncelleme sırasında sunucu bağlantısı koptu"), std::string::npos) << r.reason;
  EXPECT_LT(seconds_since(t0), 3.0 * kSlow);
  expect_memory_bounded(rss0);
  EXPECT_LE(server.request_count(), 6u);
  expect_game_untouched();
  // What arrived is kept for the next run, and it is no more than was sent.
  std::error_code ec;
  EXPECT_LE(fs::file_size(game_ / "_update" / "game.bin.2.zip.part", ec), pack.size());
}

TEST_F(HostilePacks, EndlessJunkBodyIsCutAtItsBoundAndFailsThePack) {
  // Without a Content-Length the body may differ from the listed size, but
  // not without end: it stops at unannounced_body_bound of that size.
  LoopbackServer server([](const RawRequest&, Connection& c) { endless_body(c, 'J'); });
  std::atomic<bool> cancel{false};
  const auto t0 = Clock::now();
  const std::uint64_t rss0 = peak_rss_kib();
  const auto r = run(file_list(server.url() + "/p.zip", "new game", 300), cancel);
  EXPECT_EQ(r.kind, updater::UpdateRunResult::Kind::Failed);
  bool reported = false;
  for (const auto& e : sink_.errors()) reported = reported || e.code == "DOWNLOAD_FAILED_game.bin";
  EXPECT_TRUE(reported);
  EXPECT_LT(seconds_since(t0), 3.0 * kSlow);
  expect_memory_bounded(rss0);
  EXPECT_EQ(server.request_count(), 2u);  // one fresh download after the unreadable pack
  expect_game_untouched();
}

TEST_F(HostilePacks, TrickledPackHasNoDeadlineButEndsPromptlyOnCancel) {
  // Pack downloads carry no whole-request deadline and each read returns a
  // byte before the read time-out: only the user's cancel ends this one.
  LoopbackServer server([](const RawRequest&, Connection& c) { slowloris_body(c, milliseconds(100)); });
  std::atomic<bool> cancel{false};
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(milliseconds(700));
    cancel = true;
  });
  const auto t0 = Clock::now();
  const auto r = run(file_list(server.url() + "/p.zip", "new game", 100000), cancel);
  canceller.join();
  EXPECT_EQ(r.kind, updater::UpdateRunResult::Kind::Cancelled);
  EXPECT_GT(seconds_since(t0), 0.6);
  EXPECT_LT(seconds_since(t0), 1.5 * kSlow);
  EXPECT_TRUE(sink_.errors().empty());
  expect_game_untouched();
}

TEST_F(HostilePacks, RedirectLoopStopsTheRunAsAConnectionLoss) {
  LoopbackServer server(redirect_to_self);
  std::atomic<bool> cancel{false};
  const auto t0 = Clock::now();
  const auto r = run(file_list(server.url() + "/p.zip", "new game", 300), cancel);
  EXPECT_EQ(r.kind, updater::UpdateRunResult::Kind::Skipped) << r.reason;
  EXPECT_LT(seconds_since(t0), 3.0 * kSlow);
  EXPECT_LE(server.request_count(), 6u * 6u);  // at most six requests, each up to five redirects on
  expect_game_untouched();
}

struct BombCase {
  const char* name;
  std::uint64_t real_size;     // what the entry really inflates to
  std::uint64_t claimed_size;  // what the archive's directory says
};

TEST_F(HostilePacks, ZipBombsFailThePackWithoutFillingMemory) {
  const std::string listed = std::string(1000, 'g');
  const std::vector<BombCase> cases = {
      {"claims 1000 bytes, inflates to 64 MiB", 64u << 20, 1000},
      {"claims 5 GB, holds 1000 bytes", 1000, 5'000'000'000ull},
  };
  for (const BombCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string data(tc.real_size, 'g');
    const std::string bomb = lying_zip("game.bin", data, tc.claimed_size, crc32_of(listed));
    ASSERT_LT(bomb.size(), 1u << 20);
    LoopbackServer server([&bomb](const RawRequest&, Connection& c) { c.respond(200, {}, bomb); });
    std::atomic<bool> cancel{false};
    const std::uint64_t rss0 = peak_rss_kib();
    const auto t0 = Clock::now();
    const auto r = run(file_list(server.url() + "/bomb.zip", listed, bomb.size()), cancel);
    EXPECT_EQ(r.kind, updater::UpdateRunResult::Kind::Failed);
    EXPECT_LT(seconds_since(t0), 3.0 * kSlow);
    expect_memory_bounded(rss0);
    expect_game_untouched();
    // The staged copy never grows past what the directory claims (+1 byte).
    std::error_code ec;
    const auto staged = fs::file_size(game_ / "_update" / "game.bin.2" / "game.bin", ec);
    if (!ec) {
      EXPECT_LE(staged, std::min<std::uint64_t>(tc.claimed_size, tc.real_size) + 1);
    }
  }
}

// ---- the self-update -------------------------------------------------------

TEST(HostileSelfUpdateCheck, OversizedTrickledAndGarbledAnswersAreUnreachableOrFailed) {
  struct Case {
    const char* name;
    LoopbackServer::Handler handler;
    self_update::SelfUpdateCheck::Kind kind;
    bool timed_out;
  };
  const std::string megabytes =
      "<version>9.9.9</version><url>http://127.0.0.1:1/x.zip</url>" + std::string(3u << 20, 'x');
  const std::vector<Case> cases = {
      {"tagged text of 3 MiB", [&](const RawRequest&, Connection& c) { c.respond(200, {}, megabytes); },
       self_update::SelfUpdateCheck::Kind::Unreachable, false},
      {"endless answer", [](const RawRequest&, Connection& c) { endless_body(c, '<'); },
       self_update::SelfUpdateCheck::Kind::Unreachable, false},
      {"slowloris answer", [](const RawRequest&, Connection& c) { slowloris_body(c, milliseconds(150)); },
       self_update::SelfUpdateCheck::Kind::Unreachable, true},
      {"invalid UTF-8",
       [](const RawRequest&, Connection& c) {
         c.respond(200, {}, "<version>9\xff\xfe</version><url>http://127.0.0.1:1/\xc3</url>");
       },
       self_update::SelfUpdateCheck::Kind::Unreachable, false},
      {"redirect loop", redirect_to_self, self_update::SelfUpdateCheck::Kind::Unreachable, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackServer server(tc.handler);
    updater::HttpClient client(short_timeouts());
    const std::uint64_t rss0 = peak_rss_kib();
    const auto t0 = Clock::now();
    const auto check = self_update::check_for_launcher_update(client, server.url(), milliseconds(800));
    EXPECT_EQ(check.kind, tc.kind) << check.message;
    EXPECT_EQ(check.timed_out, tc.timed_out) << check.message;
    EXPECT_LT(seconds_since(t0), 2.0 * kSlow);
    expect_memory_bounded(rss0);
  }
}

TEST(HostileSelfUpdateInstall, HostilePackagesFailAndLeaveTheLauncherInPlace) {
  const std::string good_client = "#!/bin/sh\necho new\n";
  struct Case {
    const char* name;
    std::string package;  // served whole unless a handler is set
    LoopbackServer::Handler handler;
    std::uint64_t offered_size;
    const char* message_part;
    std::uint64_t unpacked_at_most;  // what "client.exe.new" may hold after the failure
  };
  constexpr std::uint64_t kRead = 8192;  // one read of the unpacking loop
  const std::string bomb_small = lying_zip("client", std::string(64u << 20, 'c'), 1000, 0x12345678);
  const std::string bomb_huge = lying_zip("client", std::string(1000, 'c'), 5'000'000'000ull, 0x12345678);
  std::vector<Case> cases;
  cases.push_back({"5 GB Content-Length on a tiny package",
                   {},
                   [&good_client](const RawRequest&, Connection& c) {
                     five_gigabytes(c, make_zip({ZipItem{"client", good_client, true, {}, {}}}));
                   },
                   0,
                   "connection closed before message completed",
                   0});
  // Without an offered size only the ceiling and the stored checksum apply.
  cases.push_back(
      {"client claims 1000 bytes, inflates to 64 MiB", bomb_small, {}, 0, "CRC error", 64u << 20});
  cases.push_back({"client claims 1000 bytes, inflates to 64 MiB, offer of 1000 bytes",
                   bomb_small,
                   {},
                   1000,
                   "başlatıcı boyutu uyuşmuyor (",
                   1000 + kRead});
  cases.push_back({"client claims 5 GB", bomb_huge, {}, 0, "CRC error", 1000});
  cases.push_back({"redirect loop", {}, redirect_to_self, 0, "indirme: too many redirects", 0});
  cases.push_back({"endless package",
                   {},
                   [](const RawRequest&, Connection& c) { endless_body(c, 'P'); },
                   0,
                   "indirme: paket çok büyük",
                   0});
  cases.push_back(
      {"not a ZIP at all", std::string(4096, '\xff'), {}, 0, "zip açılamadı: Not a zip archive", 0});
  for (Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScratchDir dir;
    const fs::path exe = dir / "Duskmoor";
    write_file(exe, "the running launcher");
    LoopbackServer server(tc.handler ? tc.handler : [&tc](const RawRequest&, Connection& c) {
      c.respond(200, {}, tc.package);
    });
    updater::HttpClient client(short_timeouts());
    self_update::UpdateOffer offer;
    offer.version_text = "9";
    offer.version = {9};
    offer.url = server.url() + "/client.zip";
    offer.size = tc.offered_size;
    RecordingSink sink;
    const std::uint64_t rss0 = peak_rss_kib();
    const auto t0 = Clock::now();
    const std::atomic<bool> not_cancelled{false};
    const auto r = self_update::install_launcher_update(offer, client, exe, sink, not_cancelled);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(tc.message_part), std::string::npos) << r.error();
    EXPECT_LT(seconds_since(t0), 3.0 * kSlow);
    expect_memory_bounded(rss0);
    EXPECT_EQ(read_file(exe), "the running launcher");
    std::error_code ec;
    const auto unpacked = fs::file_size(dir / "_update" / "_self" / "client.exe.new", ec);
    EXPECT_LE(ec ? 0 : unpacked, tc.unpacked_at_most);
  }
}

// ---- the branding refresh --------------------------------------------------

TEST(HostileBranding, OversizedOrGarbledAnswersKeepTheCachedLook) {
  const std::string png = make_png(solid_image(2, 2, {1, 2, 3, 255}));
  const std::string logo_9mib = png + std::string(9u << 20, '\0');
  struct Case {
    const char* name;
    std::string bootstrap;  // answered at /api/bootstrap/v3
    std::string logo;       // answered at every other path
    Headers logo_headers;
    bool appearance_written;
    bool logo_taken;
  };
  const std::vector<Case> cases = {
      {"logo of 9 MiB", R"({"bootstrap": {"title": "Kuzey"}})", logo_9mib, {}, true, false},
      {"bootstrap of 2 MiB",
       R"({"bootstrap": {"title": ")" + std::string(2u << 20, 'k') + R"("}})",
       png,
       {},
       false,
       false},
      {"bootstrap not UTF-8", "{\"bootstrap\": {\"title\": \"K\xff\xfe\"}}", png, {}, false, false},
      {"Last-Modified not UTF-8",
       R"({"bootstrap": {"title": "Kuzey"}})",
       png,
       {{"Last-Modified", "Tue, 01 Apr 2025 \xff\xfe GMT"}},
       true,
       true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScratchDir game;
    LoopbackServer server([&](const RawRequest& r, Connection& c) {
      if (r.path() == "/api/bootstrap/v3") {
        c.respond(200, {}, tc.bootstrap);
      } else {
        c.respond(200, tc.logo_headers, tc.logo);
      }
    });
    ui::ProgressReporter reporter{ui::ProgressState{}, ui::RepaintFn{}};
    updater::HttpClient client(short_timeouts());
    ui::LogoSlot slot;
    const std::uint64_t rss0 = peak_rss_kib();
    const auto t0 = Clock::now();
    branding::run_branding_refresh(server.url(), game.path(), {}, reporter, client, slot);
    EXPECT_LT(seconds_since(t0), 2.0 * kSlow);
    expect_memory_bounded(rss0);
    const fs::path cache = branding::appearance_cache_dir(game.path());
    EXPECT_EQ(fs::exists(cache / "appearance.json"), tc.appearance_written);
    EXPECT_EQ(fs::exists(cache / "logo.bin"), tc.logo_taken);
    const auto logo = slot.get();
    ASSERT_TRUE(logo.has_value());
    EXPECT_EQ(logo->image != nullptr, tc.logo_taken);
    if (tc.appearance_written) {
      // Whatever the server sent, the cache stays readable for the next start.
      EXPECT_TRUE(branding::parse_appearance_json(read_file(cache / "appearance.json")).has_value());
    }
  }
}

// ---- the telemetry post ----------------------------------------------------

TEST(HostileSentry, TrickledOrEndlessAnswersEndAtTheRequestDeadline) {
  const std::vector<std::pair<const char*, LoopbackServer::Handler>> cases = {
      {"slowloris", [](const RawRequest&, Connection& c) { slowloris_body(c, milliseconds(100)); }},
      {"slowloris head", [](const RawRequest&, Connection& c) { slowloris_head(c, milliseconds(100)); }},
      {"endless", [](const RawRequest&, Connection& c) { endless_body(c); }},
  };
  for (const auto& [name, handler] : cases) {
    SCOPED_TRACE(name);
    LoopbackServer server(handler);
    const std::uint64_t rss0 = peak_rss_kib();
    const auto t0 = Clock::now();
    const auto r = telemetry::post_to_sentry(server.url() + "/api/4242/store/", "application/json",
                                             "0123456789abcdef0123456789abcdef", "{}", milliseconds(600));
    const double took = seconds_since(t0);
    EXPECT_LT(took, 2.0 * kSlow);
    expect_memory_bounded(rss0);
    (void)r;
  }
}

}  // namespace
}  // namespace launcher::test
