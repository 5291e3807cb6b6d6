// The process-wide telemetry (init_telemetry and the public entry points).
// Its configuration is built once per process, so each case runs in a
// process of its own (a death-test child that exits 0 when all its checks
// passed).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "node_receiver.h"
#include "platform/thread.h"
#include "shell/config/build_config.h"
#include "support/own_process.h"
#include "support/scratch.h"
#include "telemetry/context.h"
#include "telemetry/telemetry.h"

namespace launcher::telemetry {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The child collects its own failures, prints them to its stderr (which the
// parent shows) and exits 0 only when there were none.
template <class Body>
void in_own_process(Body body) {
  // TELEMETRY_TEST_INLINE=1 runs one case in the test process itself, which
  // is easier to debug (run a single case with --gtest_filter then).
  if (std::getenv("TELEMETRY_TEST_INLINE") != nullptr) return body();
  test::in_own_process(body);
}

// A version program standing in for sw_vers: notes that it ran, prints a version.
fs::path fake_sw_vers(const test::ScratchDir& dir, std::string_view output) {
  const fs::path program = dir / "sw_vers";
  test::write_file(program, "#!/bin/sh\ntouch \"$0.ran\"\n[ \"$1\" = -productVersion ] && printf '" +
                                std::string(output) + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

std::atomic<int> g_crash_log_calls{0};
std::atomic<std::size_t> g_reports_at_crash_log{0};
test::NodeReceiver* g_receiver = nullptr;

// Stands for the crash-log hook installed before telemetry.
void recording_crash_log(const platform::CrashInfo&) {
  ++g_crash_log_calls;
  if (g_receiver != nullptr) g_reports_at_crash_log = g_receiver->dump()["reports"].size();
}

TEST(ProcessTelemetry, DsnWithoutAtSignSwitchesEverythingOff) {
  in_own_process([] {
    test::ScratchDir exe;
    test::ScratchDir tmp;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    const fs::path sw_vers = fake_sw_vers(exe, "14.5");
    platform::set_crash_hook(recording_crash_log);
    init_telemetry_with(TelemetryInit{"https://0123456789abcdef0123456789abcdef.ingest.example/42",
                                      exe.path(), sw_vers, "dahlia"});
    EXPECT_FALSE(telemetry_enabled());
    EXPECT_EQ(telemetry_queue_dir(), std::nullopt);
    EXPECT_FALSE(fs::exists(exe / "Logs"));
    EXPECT_FALSE(fs::exists(tmp / "tavrik-sentry-launcher-dahlia"));
    EXPECT_FALSE(fs::exists(exe / "sw_vers.ran"));
    const platform::CrashHook current = platform::current_crash_hook();
    auto* hook = current.target<void (*)(const platform::CrashInfo&)>();
    ASSERT_NE(hook, nullptr);  // still the hook installed before
    EXPECT_EQ(*hook, &recording_crash_log);
    // Everything else is a no-op, and a second init changes nothing.
    capture_updater_error("E", "detay");
    log_line("satir", "error");
    flush_telemetry_on_exit();
    init_telemetry_with(TelemetryInit{"https://k@127.0.0.1:9/42", exe.path(), sw_vers, "dahlia"});
    EXPECT_FALSE(telemetry_enabled());
  });
}

// A crash while the version query runs (or hangs) is still captured: the
// telemetry hook is in place before the query starts its child.
TEST(ProcessTelemetry, TheCrashHookIsInPlaceWhileTheVersionQueryRuns) {
  in_own_process([] {
    test::ScratchDir exe;
    test::ScratchDir tmp;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    const fs::path sw_vers = exe / "sw_vers";
    test::write_file(sw_vers, "#!/bin/sh\ntouch \"$0.started\"\nsleep 1\nprintf 14.6\n");
    fs::permissions(sw_vers, fs::perms::owner_all);
    platform::set_crash_hook(recording_crash_log);
    std::atomic<bool> chained_during_query{false};
    std::thread watcher([&] {
      for (int i = 0; i < 400 && !fs::exists(exe / "sw_vers.started"); ++i) std::this_thread::sleep_for(5ms);
      const platform::CrashHook hook = platform::current_crash_hook();
      auto* plain = hook.target<void (*)(const platform::CrashInfo&)>();
      chained_during_query = plain == nullptr;  // no longer the bare crash-log hook
    });
    init_telemetry_with(TelemetryInit{"https://k@127.0.0.1:9/42", exe.path(), sw_vers, "dahlia"});
    watcher.join();
    EXPECT_TRUE(fs::exists(exe / "sw_vers.started"));
    EXPECT_TRUE(chained_during_query.load());
  });
}

TEST(ProcessTelemetry, ConfiguredFromTheBuildWhenItsDsnIsUsable) {
  in_own_process([] {
    test::ScratchDir tmp;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    init_telemetry("dahlia");
    // The example build configuration carries no DSN.
    EXPECT_EQ(telemetry_enabled(), config::kSentryDsn.find('@') != std::string_view::npos);
  });
}

TEST(ProcessTelemetry, CrashReplayAndSecretsThroughThePublicEntryPoints) {
  in_own_process([] {
    test::NodeReceiver receiver;
    ASSERT_EQ(receiver.start_error(), "");
    test::ScratchDir exe;
    test::ScratchDir tmp;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    test::write_file(exe / "Logs", "not a folder");  // the executable's folder cannot take the queue
    const fs::path queued = tmp / "tavrik-sentry-launcher-dahlia" / "0123.event.json";
    fs::create_directories(queued.parent_path());
    test::write_file(queued, R"({"level":"error","message":{"formatted":"from an earlier run"}})");

    const std::string key = "fedcba9876543210fedcba9876543210";
    const std::string dsn = receiver.dsn(key);
    platform::set_crash_hook(recording_crash_log);
    g_receiver = &receiver;
    init_telemetry_with(TelemetryInit{dsn, exe.path(), fake_sw_vers(exe, "  14.6.1\\n"), "dahlia"});
    ASSERT_TRUE(telemetry_enabled());
    ASSERT_EQ(telemetry_queue_dir(), tmp / "tavrik-sentry-launcher-dahlia");
    EXPECT_TRUE(fs::exists(exe / "sw_vers.ran"));

    // Replay of the earlier run's queue, as main starts it.
    auto replay =
        platform::spawn_thread(std::string("replay"), [] { send_queued_events(*telemetry_queue_dir()); });
    ASSERT_TRUE(replay);
    register_send_thread(std::move(*replay));
    receiver.wait_until([](const Json& s) { return s["reports"].size() >= 1; });
    // The file goes once the answer is back at the replay thread, a moment
    // after the receiver has the report.
    for (int i = 0; i < 200 && fs::exists(queued); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(queued));

    // The account's home folder (often a person's name) travels with every
    // path below it; it leaves the machine as "~".
    const std::string home = "/Users/Ayşe Yılmaz";
    setenv("HOME", home.c_str(), 1);
    const std::string secrets = " tokens " + std::string(config::kFilelistToken) + " " +
                                std::string(config::kSelfUpdateToken) + " dsn " + dsn + " dosya " + home +
                                "/Oyun/duskdata.bin";
    // A crash on a worker thread: the fatal event first, then the earlier hook.
    auto worker =
        platform::spawn_thread(std::string("worker"), [&] { LAUNCHER_CHECK(false, "boom" + secrets); });
    ASSERT_TRUE(worker);
    EXPECT_FALSE(worker->join());
    EXPECT_EQ(g_crash_log_calls.load(), 1);
    EXPECT_EQ(g_reports_at_crash_log.load(), 2u);

    capture_updater_error("Transport(Dns) > SocketException(11001)" + secrets, "indirme başarısız" + secrets);
    log_line("uyarı" + secrets, "warning");
    log_line("hata" + secrets, "error");
    capture_exception("main", "System.Exception", "başlatılamadı" + secrets, true, std::nullopt);
    flush_telemetry_on_exit();
    const Json state =
        receiver.wait_until([](const Json& s) { return s["reports"].size() >= 5 && s["logs"].size() >= 2; });
    ASSERT_EQ(state["reports"].size(), 5u);
    ASSERT_EQ(state["logs"].size(), 2u);

    int fatal = 0;
    for (const Json& r : state["reports"]) {
      if (r.contains("contexts")) {
        EXPECT_EQ(r["contexts"]["os"]["version"], "14.6.1");
        EXPECT_EQ(r["tags"]["tenant"], "dahlia");
      }
      if (r["level"] == "fatal") ++fatal;
    }
    EXPECT_EQ(fatal, 2);
    ASSERT_GE(state["requests"].size(), 7u);
    for (const Json& r : state["requests"]) {
      const std::string body = r["body"];
      EXPECT_EQ(body.find(config::kFilelistToken.substr(10)), std::string::npos) << body;
      EXPECT_EQ(body.find(config::kSelfUpdateToken.substr(10)), std::string::npos) << body;
      EXPECT_EQ(body.find(key), std::string::npos) << body;
      EXPECT_EQ(body.find(dsn), std::string::npos) << body;
      EXPECT_EQ(body.find("Yılmaz"), std::string::npos) << body;
    }
    bool home_shown_as_tilde = false;
    for (const Json& r : state["requests"]) {
      home_shown_as_tilde =
          home_shown_as_tilde || std::string(r["body"]).find("~/Oyun/duskdata.bin") != std::string::npos;
    }
    EXPECT_TRUE(home_shown_as_tilde);
    // Every event was taken, so the queue is empty again.
    EXPECT_TRUE(fs::is_empty(tmp / "tavrik-sentry-launcher-dahlia"));
    g_receiver = nullptr;
  });
}

}  // namespace
}  // namespace launcher::telemetry
