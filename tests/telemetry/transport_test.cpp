// Delivery, queue files and replay against a scripted responder on
// 127.0.0.1 (the statuses a real service answers only under load: 429, 5xx,
// silence).
#include "telemetry/transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/loopback_server.h"
#include "support/scratch.h"
#include "support/slowdown.h"
#include "telemetry/context.h"

namespace launcher::telemetry {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers with the status named in the path ("/api/<status>/store/"); status 0
// means no answer for two seconds.
test::LoopbackServer::Handler status_from_path() {
  return [](const test::RawRequest& req, test::Connection& conn) {
    const std::string path = req.path();
    // "/api/" is five characters long, so the number runs from index 5 to the next slash: in
    // "/api/503/store/" that slash is at 8 and the three characters "503" are taken. A path
    // without a number there makes stoi throw.
    const int status = std::stoi(path.substr(5, path.find('/', 5) - 5));
    if (status == 0) {
      conn.sleep_for(test::slow_bound(2000ms));
      conn.close_now();
      return;
    }
    test::Headers headers = {{"Content-Type", "application/json"}};
    // The redirect names a target so that a client which follows redirects would send one more
    // request, which the request count in the dispatch test would show.
    if (status / 100 == 3) headers.emplace_back("Location", "/elsewhere/");
    conn.respond(status, headers, "{\"id\":\"x\"}");
  };
}

// With status_from_path as the handler, `project` doubles as the status to answer: "503" puts 503
// into both URLs. The short timings keep tests with a silent server quick; the second one, 500 ms,
// bounds flush_on_exit.
std::shared_ptr<TelemetryContext> context_for(const std::string& base_url, const std::string& project,
                                              std::optional<fs::path> queue_dir) {
  TelemetryConfig cfg;
  cfg.store_url = base_url + "/api/" + project + "/store/";
  cfg.envelope_url = base_url + "/api/" + project + "/envelope/";
  cfg.public_key = "0123456789abcdef0123456789abcdef";
  cfg.tenant_slug = "dahlia";
  cfg.queue_dir = std::move(queue_dir);
  return TelemetryContext::create(cfg, TelemetryTimings{300ms, 500ms});
}

// Keeps the order of list_queue_files, oldest first, which the tests below compare directly.
std::vector<std::string> queue_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::path& p : list_queue_files(dir)) names.push_back(p.filename().string());
  return names;
}

void set_age(const fs::path& p, int seconds_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(Dsn, ParsesTheSentryForm) {
  // Surrounding blanks and the newline are trimmed. All that follows the host's slash is the
  // project, kept as text: "api/0042" goes in after "/api/", which gives the doubled "api/api" and
  // keeps the leading zeros.
  const auto cfg = config_from_dsn("  https://abc@o1.ingest.example/api/0042\n", "fjord");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->store_url, "https://o1.ingest.example/api/api/0042/store/");
  EXPECT_EQ(cfg->envelope_url, "https://o1.ingest.example/api/api/0042/envelope/");
  EXPECT_EQ(cfg->public_key, "abc");
  EXPECT_EQ(cfg->tenant_slug, "fjord");
  EXPECT_TRUE(config_from_dsn("://k@h/1", "x"));  // an empty scheme is accepted
  // In order: empty, blank, no "://", no key, no project, then an empty key, an empty host and an
  // empty project.
  for (const char* bad : {"", "   ", "https//k@h/1", "https://h/1", "https://k@h1", "https://@h/1",
                          "https://k@/1", "https://k@h/"}) {
    EXPECT_FALSE(config_from_dsn(bad, "x")) << bad;
  }
}

TEST(PostToSentry, SendsTheAuthHeaderAndClassifiesTheAnswer) {
  test::LoopbackServer server(status_from_path());
  const SendResult ok =
      post_to_sentry(server.url() + "/api/201/store/", "application/json", "KEY", "{}", 500ms);
  EXPECT_TRUE(ok.responded);
  EXPECT_EQ(ok.status, 201);
  const SendResult refused =
      post_to_sentry(server.url() + "/api/503/store/", "application/json", "KEY", "{}", 500ms);
  EXPECT_TRUE(refused.responded);
  EXPECT_EQ(refused.status, 503);
  // The server stays silent for 2000 ms and the client may wait 300 ms. Returning within 1500 ms
  // shows that the client's own limit ended the call, not the server closing the connection.
  const auto t0 = std::chrono::steady_clock::now();
  const SendResult silent =
      post_to_sentry(server.url() + "/api/0/store/", "application/json", "KEY", "{}", 300ms);
  EXPECT_FALSE(silent.responded);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, test::slow_bound(1500ms));

  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_client=tavrik-launcher-cpp/1.0, sentry_key=KEY");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, "{}");
}

TEST(DispatchEvent, StatusDecidesWhetherTheQueueFileStays) {
  test::LoopbackServer server(status_from_path());
  struct Case {
    int status;  // 0: no answer
    bool kept;
  };
  // A 2xx, a 3xx or a 4xx other than 429 settles the event and its file goes. With 429, a 5xx or
  // no answer a later try may succeed, so the file stays.
  for (const Case c : {Case{200, false}, Case{302, false}, Case{400, false}, Case{404, false},
                       Case{429, true}, Case{503, true}, Case{500, true}, Case{0, true}}) {
    test::ScratchDir dir;
    auto ctx = context_for(server.url(), std::to_string(c.status), dir.path());
    const std::string body = "{\"event_id\":\"" + std::to_string(c.status) + "\",\"level\":\"fatal\"}";
    // The folder is checked straight after this call with no flush between, so the test relies on
    // a fatal dispatch having dealt with the answer before it returns.
    dispatch_event(*ctx, body, /*fatal=*/true);
    const auto files = list_queue_files(dir.path());
    ASSERT_EQ(files.size(), c.kept ? 1u : 0u) << c.status;
    if (c.kept) {
      EXPECT_EQ(test::read_file(files[0]), body);
      EXPECT_TRUE(files[0].filename().string().ends_with(".event.json"));
      // The name is 32 characters followed by the 11 of the suffix, 43 in all.
      EXPECT_EQ(files[0].filename().string().size(), 32 + std::string(".event.json").size());
    }
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 8u);  // the redirect was not followed
  EXPECT_EQ(requests[0].body, "{\"event_id\":\"200\",\"level\":\"fatal\"}");
}

TEST(DispatchEvent, WithoutQueueFolderStillSends) {
  test::LoopbackServer server(status_from_path());
  auto ctx = context_for(server.url(), "503", std::nullopt);
  dispatch_event(*ctx, "{}", /*fatal=*/false);
  // A non-fatal dispatch may return before its request is out, so the count is read after the
  // flush has waited for it.
  flush_on_exit(*ctx);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(DispatchEvent, PrunesTheQueueToTheFiftyNewest) {
  test::LoopbackServer server(status_from_path());
  test::ScratchDir dir;
  for (int i = 0; i < 52; ++i) {
    const fs::path p = dir / ("old" + std::to_string(i) + ".event.json");
    test::write_file(p, "{}");
    set_age(p, 1000 - i);  // old0 is the oldest
  }
  // Older than every queue file, so pruning that looked at age without checking the name would
  // delete it first.
  test::write_file(dir / "notes.txt", "not a queue file");
  set_age(dir / "notes.txt", 5000);
  auto ctx = context_for(server.url(), "503", dir.path());
  // The 503 keeps the new event in the queue. That makes 52 + 1 = 53 files, three over the limit,
  // so old0, old1 and old2 go and old3 becomes the oldest.
  dispatch_event(*ctx, "{\"new\":1}", /*fatal=*/true);
  const auto names = queue_names(dir.path());
  ASSERT_EQ(names.size(), 50u);
  EXPECT_EQ(names.front(), "old3.event.json");
  EXPECT_FALSE(names.back().starts_with("old"));  // the new event is the newest
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
}

TEST(SendQueuedEvents, OldestFirstAndStopsAtTheFirstRefusal) {
  // Declared before the server because the handler holds a reference to it: locals are destroyed
  // in reverse order, so the counter outlives the server.
  std::atomic<int> seen{0};
  test::LoopbackServer server(
      [&seen](const test::RawRequest&, test::Connection& conn) { conn.respond(++seen == 2 ? 503 : 200); });
  test::ScratchDir dir;
  for (int i = 1; i <= 5; ++i) {
    const fs::path p = dir / ("e" + std::to_string(i) + ".event.json");
    test::write_file(p, "{\"n\":" + std::to_string(i) + "}");
    // e1 is 99 seconds old and e5 is 95, so the numbers follow the sending order.
    set_age(p, 100 - i);
  }
  fs::create_directory(dir / "unreadable.event.json");  // cannot be read as text: skipped, left alone
  // As the oldest entry it comes up first, so the replay has to get past it to reach e1.
  set_age(dir / "unreadable.event.json", 500);
  auto ctx = context_for(server.url(), "7", dir.path());
  send_queued_events(*ctx, dir.path());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "{\"n\":1}");
  EXPECT_EQ(requests[1].body, "{\"n\":2}");
  EXPECT_EQ(requests[0].path(), "/api/7/store/");
  // e1 was accepted and deleted. e2 got the 503 and stays, and e3 to e5 were not tried after it.
  EXPECT_EQ(queue_names(dir.path()),
            (std::vector<std::string>{"unreadable.event.json", "e2.event.json", "e3.event.json",
                                      "e4.event.json", "e5.event.json"}));
  // The next start sends the rest.
  send_queued_events(*ctx, dir.path());
  // The counter has passed 2, so requests three to six get 200 and the four remaining events leave
  // the queue.
  EXPECT_EQ(queue_names(dir.path()), std::vector<std::string>{"unreadable.event.json"});
  // A folder that cannot be listed ends the replay quietly.
  send_queued_events(*ctx, dir / "missing");
}

TEST(FlushOnExit, WaitsAtMostHalfASecondForHangingSends) {
  test::LoopbackServer server(status_from_path());
  TelemetryConfig cfg;
  cfg.store_url = server.url() + "/api/0/store/";
  cfg.envelope_url = server.url() + "/api/0/envelope/";
  cfg.public_key = "k";
  // The send limit of 5000 ms is far above the flush limit of 500 ms, so the sends are still
  // hanging when the flush gives up.
  auto ctx = TelemetryContext::create(cfg, TelemetryTimings{5000ms, 500ms});
  for (int i = 0; i < 3; ++i) dispatch_event(*ctx, "{}", /*fatal=*/false);
  send_envelope(*ctx, "{}\n");
  const auto t0 = std::chrono::steady_clock::now();
  flush_on_exit(*ctx);
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the flush does wait. The upper one shows that the four sends share
  // a single limit: 500 ms for each in turn would add up to 2000 ms.
  EXPECT_GE(waited, 450ms);
  EXPECT_LT(waited, test::slow_bound(1000ms));
  // The list is emptied even though the sends in it had not finished.
  EXPECT_TRUE(ctx->pending.lock().value()->empty());

  // Finished sends do not hold the flush up.
  auto quick = context_for(server.url(), "200", std::nullopt);
  dispatch_event(*quick, "{}", false);
  const auto t1 = std::chrono::steady_clock::now();
  flush_on_exit(*quick);
  // Below the 500 ms limit, so the flush must have returned because the send ended and not because
  // its time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 450ms);
}

TEST(QueueFolder, FallsBackToTheTemporaryFolderAndProbes) {
  test::ScratchDir exe;
  test::ScratchDir tmp;
  EXPECT_EQ(choose_queue_dir(exe.path(), tmp.path(), "dahlia"), exe.path() / "Logs" / "sentry-launcher");
  // The probe file used to test writing is removed again.
  EXPECT_FALSE(fs::exists(exe.path() / "Logs" / "sentry-launcher" / ".write-test"));

  test::ScratchDir blocked;
  // A regular file in the place of "Logs" makes creating the folder fail even for root, whom
  // permission bits would not stop.
  test::write_file(blocked / "Logs", "a file where the folder should be");
  const fs::path fallback = tmp / "tavrik-sentry-launcher-dahlia";
  EXPECT_EQ(choose_queue_dir(blocked.path(), tmp.path(), "dahlia"), fallback);
  EXPECT_EQ(fs::status(fallback).permissions() & fs::perms::all, fs::perms::owner_all);
  test::write_file(tmp / "tavrik-sentry-launcher-blocked", "x");
  // Here the temporary folder is itself a regular file, so both places fail and there is no queue
  // folder.
  EXPECT_EQ(choose_queue_dir(blocked.path(), tmp / "tavrik-sentry-launcher-blocked", "dahlia"), std::nullopt);
}

// The temporary folder may be "/tmp", shared by every account: what is found
// there under the queue's name decides whether it may hold the queue.
TEST(QueueFolder, TheSharedFallbackIsPrivateToTheAccount) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder, const fs::path& scratch)> plant;
    bool used;
  };
  const Case cases[] = {
      {"nothing there: created 0700", [](const fs::path&, const fs::path&) {}, true},
      {"an own folder open to all: made private",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         // Set explicitly because the umask would otherwise narrow the mode that create_directory
         // gives.
         fs::permissions(folder, fs::perms::all);
       },
       true},
      {"a link to another folder",
       [](const fs::path& folder, const fs::path& scratch) {
         // The target is an ordinary folder of this account, so the refusal is due to the link
         // itself.
         fs::create_directory(scratch / "elsewhere");
         fs::create_directory_symlink(scratch / "elsewhere", folder);
       },
       false},
      {"a folder of another account",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::all);
         // Giving a folder away needs root. Without it the folder stays our own and the case
         // expects it to be used, like the one open to all.
         if (::geteuid() == 0) {
           EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         }
       },
       ::geteuid() != 0},  // without root the folder cannot be given away: it is our own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh folders for each case, since all of them plant under the same name.
    test::ScratchDir blocked, tmp;
    test::write_file(blocked / "Logs", "a file where the folder should be");
    const fs::path folder = tmp / "tavrik-sentry-launcher-fjord";
    c.plant(folder, tmp.path());
    const auto chosen = choose_queue_dir(blocked.path(), tmp.path(), "fjord");
    if (c.used) {
      ASSERT_EQ(chosen, folder);
      // symlink_status does not follow links, so the mode read is that of the entry itself.
      EXPECT_EQ(fs::symlink_status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    } else {
      EXPECT_EQ(chosen, std::nullopt);
    }
  }
}

TEST(QueueFile, IsWrittenWholeUnderATemporaryNameAndPrivate) {
  test::ScratchDir dir;
  const std::string body(100000, 'x');
  auto claim = write_queue_file(dir.path(), body);
  ASSERT_NE(claim, nullptr);
  EXPECT_EQ(queue_names(dir.path()), std::vector<std::string>{claim->path().filename().string()});
  // Counts all entries, because queue_names filters by suffix and would not show a leftover
  // temporary file.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary left behind
  EXPECT_EQ(test::read_file(claim->path()), body);
  EXPECT_EQ(fs::status(claim->path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // While this sender holds it, nobody else can claim it.
  EXPECT_FALSE(claim_queue_file(claim->path()).has_value());
  // Copied before the reset, after which the claim can no longer be asked for its path.
  const fs::path path = claim->path();
  // Giving up the claim leaves the file in place, and the next claim succeeds and hands over the
  // content.
  claim.reset();
  auto again = claim_queue_file(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, body);
}

// The start-up replay runs while live events are being sent: an event that
// is on its way must not be posted a second time by the replay.
TEST(SendQueuedEvents, SkipsTheEventALiveDispatchIsSending) {
  std::atomic<bool> release{false};
  std::atomic<int> arrived{0};
  test::LoopbackServer server([&](const test::RawRequest&, test::Connection& conn) {
    // Holds the first request until `release` is set or sleep_for returns false. Later requests
    // are answered at once, so the replay can finish while the live event is still under way.
    if (arrived.fetch_add(1) == 0) {
      while (!release.load() && conn.sleep_for(5ms)) {
      }
    }
    conn.respond(200);
  });
  test::ScratchDir dir;
  test::write_file(dir / "earlier.event.json", "{\"n\":0}");
  set_age(dir / "earlier.event.json", 100);
  TelemetryConfig cfg;
  cfg.store_url = server.url() + "/api/1/store/";
  cfg.envelope_url = server.url() + "/api/1/envelope/";
  cfg.public_key = "k";
  cfg.queue_dir = dir.path();
  auto ctx = TelemetryContext::create(cfg, TelemetryTimings{5000ms, 5000ms});
  // Must be non-fatal: a fatal dispatch would wait for an answer that is held back until `release`
  // is set further down.
  dispatch_event(*ctx, "{\"event_id\":\"live\"}", /*fatal=*/false);
  // Waits up to 2.5 seconds for the live request to arrive. The replay may start only after that,
  // or its own request could be the first one and be held instead.
  for (int i = 0; i < 500 && arrived.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(arrived.load(), 1);

  send_queued_events(*ctx, dir.path());
  release.store(true);
  flush_on_exit(*ctx);

  std::vector<std::string> bodies;
  for (const auto& r : server.requests()) bodies.push_back(r.body);
  // Sorted because the test is about which bodies arrived, not their order. A second post of the
  // live event would appear as a third entry.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"{\"event_id\":\"live\"}", "{\"n\":0}"}));
  EXPECT_TRUE(queue_names(dir.path()).empty());
}

TEST(VersionQuery, TrimmedOutputOrEmptyWhenTheProgramIsMissing) {
  test::ScratchDir dir;
  EXPECT_EQ(query_os_version(dir / "no-such-program"), "");
  const fs::path program = dir / "sw_vers";
  // The script prints only when given -productVersion. The leading space is trimmed, but the
  // newline stays because the byte 0xFF follows it, and that invalid byte becomes U+FFFD.
  test::write_file(program, "#!/bin/sh\n[ \"$1\" = -productVersion ] && printf ' 14.6.1\\n\\377'\nexit 3\n");
  fs::permissions(program, fs::perms::owner_all);
  EXPECT_EQ(query_os_version(program), "14.6.1\n\xEF\xBF\xBD");  // exit status not examined
}

// A version program that never ends must not hold up the start: it is ended
// at the limit and the version stays empty.
TEST(VersionQuery, AProgramThatHangsIsEndedAtTheLimit) {
  test::ScratchDir dir;
  const fs::path program = dir / "sw_vers";
  // exec replaces the shell with sleep, so ending the started process ends the sleep too. As a
  // child of the shell it could live on and keep the output pipe open.
  test::write_file(program, "#!/bin/sh\necho 14.6.1\nexec sleep 30\n");
  fs::permissions(program, fs::perms::owner_all);
  // The version was printed before the hang, yet output from a program that had to be ended is
  // dropped.
  EXPECT_EQ(query_os_version(program, 200ms), "");
}

}  // namespace
}  // namespace launcher::telemetry
