// Events and log items as a Sentry-compatible service receives them
// (sentry-testkit's local server, tests/node).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "node_receiver.h"
#include "telemetry/context.h"
#include "telemetry/events.h"
#include "telemetry/transport.h"

namespace launcher::telemetry {
namespace {
using namespace std::chrono_literals;
using test::NodeReceiver;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// The endpoints come from the receiver's DSN through config_from_dsn, so these tests cover that
// parsing as well as the sending.
std::shared_ptr<TelemetryContext> context_for(const NodeReceiver& receiver) {
  auto cfg = config_from_dsn(receiver.dsn(kKey), "dahlia");
  EXPECT_TRUE(cfg);
  cfg->os_version = "14.5";
  // A generous request deadline: a burst of sends to the receiver, under a
  // sanitizer on a loaded machine, may take seconds, and a send that runs
  // out of time goes to the offline queue instead of to the receiver.
  return TelemetryContext::create(*cfg, TelemetryTimings{10000ms, 500ms});
}

// The numbers are lower bounds that only tell wait_until when to stop; the tests compare exact
// sizes afterwards to catch extra items. They are captured by value because the predicate outlives
// this call.
auto counts(std::size_t reports, std::size_t logs) {
  return [=](const Json& s) { return s["reports"].size() >= reports && s["logs"].size() >= logs; };
}

// Matches on the end of the path, so callers may pass the full "/api/4242/envelope/" or just
// "/envelope/".
std::vector<Json> requests_to(const Json& state, std::string_view endpoint) {
  std::vector<Json> out;
  for (const Json& r : state["requests"]) {
    if (r["path"].get<std::string>().ends_with(endpoint)) out.push_back(r);
  }
  return out;
}

// Sentry's envelope rules: a header line, then per item a header line whose
// type, content_type and item_count describe the payload line that follows.
void expect_valid_log_envelope(const std::string& body, std::string_view level) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // After the loop, start stands just behind the last line feed. It equals the body size only when
  // no unterminated text follows.
  for (std::size_t nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(body.substr(start, nl - start));
  }
  ASSERT_EQ(start, body.size()) << "every line ends with a line feed";
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{}");
  const Json header = Json::parse(lines[1]);
  const Json payload = Json::parse(lines[2]);
  EXPECT_EQ(header["type"], "log");
  EXPECT_EQ(header["content_type"], "application/vnd.sentry.items.log+json");
  ASSERT_TRUE(payload["items"].is_array());
  EXPECT_EQ(header["item_count"], payload["items"].size());
  EXPECT_EQ(payload["items"][0]["level"], level);
  EXPECT_FALSE(header.contains("length"));  // the payload is the newline-terminated line
}

TEST(Receiver, WarningLineBecomesOneLogItemAndNoEvent) {
  NodeReceiver receiver;
  ASSERT_EQ(receiver.start_error(), "");
  auto ctx = context_for(receiver);
  // The line mixes a path, which must arrive unchanged, with a password, whose value must arrive
  // as "***".
  log_line(*ctx, "3 dosya atlandı: /Users/oyuncu/Oyun/a.bin password=gizli", "warning");
  receiver.wait_until(counts(0, 1));
  // Every send has ended before "no event" is judged.
  flush_on_exit(*ctx);
  // A single dump is enough here: the flush has waited for the sends, and polling could not prove
  // that an event is absent.
  const Json state = receiver.dump();
  ASSERT_EQ(state["logs"].size(), 1u);
  const Json& log = state["logs"][0]["originalLog"];
  EXPECT_EQ(log["body"], "3 dosya atlandı: /Users/oyuncu/Oyun/a.bin password=***");
  EXPECT_EQ(log["level"], "warn");
  EXPECT_EQ(log["attributes"]["tavrik.tenant"]["value"], "dahlia");
  EXPECT_EQ(log["attributes"]["sentry.release"]["value"], "launcher@3.1.2.0");
  EXPECT_EQ(state["reports"].size(), 0u);

  const auto envelopes = requests_to(state, "/api/4242/envelope/");
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0]["headers"]["content-type"], "application/x-sentry-envelope");
  EXPECT_EQ(
      envelopes[0]["headers"]["x-sentry-auth"],
      "Sentry sentry_version=7, sentry_client=tavrik-launcher-cpp/1.0, sentry_key=" + std::string(kKey));
  expect_valid_log_envelope(envelopes[0]["body"], "warn");

  auto crumbs = ctx->breadcrumbs.lock();
  ASSERT_TRUE(crumbs);
  ASSERT_EQ((*crumbs)->size(), 1u);
  // The breadcrumb keeps the level "warning", while the log item for the same line carries "warn".
  EXPECT_EQ((*crumbs)->front()["level"], "warning");
}

TEST(Receiver, ErrorLinesGiveLogItemsAndOneEventPerFingerprint) {
  NodeReceiver receiver;
  ASSERT_EQ(receiver.start_error(), "");
  auto ctx = context_for(receiver);
  // Lines of kind "check" and "download" become info breadcrumbs but no log items. The empty error
  // line below leaves no trace at all, so six calls give three items.
  log_line(*ctx, "kontrol ediliyor", "check");
  log_line(*ctx, "paket indirildi", "download");
  log_line(*ctx, "", "error");
  log_line(*ctx, "3 dosya indirilemedi", "error");
  // Numbers are replaced by "#" in the fingerprint, so this line and the repeat after it both give
  // "# dosya indirilemedi". They still go out as log items, but their events are refused.
  log_line(*ctx, "7 dosya indirilemedi", "error");
  log_line(*ctx, "3 dosya indirilemedi", "error");
  flush_on_exit(*ctx);
  const Json state = receiver.wait_until(counts(1, 3));
  ASSERT_EQ(state["logs"].size(), 3u);
  for (const Json& log : state["logs"]) EXPECT_EQ(log["originalLog"]["level"], "error");
  ASSERT_EQ(state["reports"].size(), 1u);
  const Json& event = state["reports"][0];
  EXPECT_EQ(event["fingerprint"], Json::array({"launcher-log-error", "# dosya indirilemedi"}));
  EXPECT_EQ(event["message"]["formatted"], "3 dosya indirilemedi");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["tags"]["category"], "updater.log");
  // The two info lines and the first error line are the event's breadcrumbs.
  const Json& values = event["breadcrumbs"]["values"];
  // Three crumbs, not two, show that the error line is recorded before its event is built. The
  // later error lines come too late to appear in it.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0]["level"], "info");
  EXPECT_EQ(values[1]["message"], "paket indirildi");
  EXPECT_EQ(values[2]["level"], "error");
  for (const Json& r : requests_to(state, "/envelope/")) expect_valid_log_envelope(r["body"], "error");
  // The two drops are the "7 dosya" line and the repeated "3 dosya" line.
  EXPECT_EQ(ctx->limits.lock().value()->events_dropped, 2u);
}

TEST(Receiver, ReportedErrorIsSentOnceAndDropsAreReported) {
  NodeReceiver receiver;
  ASSERT_EQ(receiver.start_error(), "");
  auto ctx = context_for(receiver);
  const std::string code = "HttpRequestException(HttpStatus 500)";
  const std::string detail = "Sunucu hatası: /api/client/v3/filelist";
  // report_error: the capture first, then the history line through log_line.
  capture_updater_error(*ctx, code, detail);
  // The capture before this line has already claimed the key that the line would need for an
  // event. The line therefore gives a log item but no second event, and swapping the two calls
  // would change which event is sent.
  log_line(*ctx, "[" + code + "] " + detail, "error");
  capture_updater_error(*ctx, code, detail);
  capture_updater_error(*ctx, "TimeoutException", detail);  // the code is not part of the key
  capture_exception(*ctx, "game-launch", "System.Exception", "Oyun başlatılamadı: dlopen", false,
                    std::string_view("Oyun başlatılamadı: dlopen"));
  flush_on_exit(*ctx);
  const Json state = receiver.wait_until(counts(2, 1));
  ASSERT_EQ(state["reports"].size(), 2u);
  EXPECT_EQ(state["logs"].size(), 1u);
  // Reports may arrive in either order, so they are told apart by category rather than by
  // position.
  Json updater_event, launch_event;
  for (const Json& r : state["reports"])
    (r["tags"]["category"] == "updater" ? updater_event : launch_event) = r;
  const Json& ex = updater_event["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "UpdaterError");
  EXPECT_EQ(ex["value"], detail);
  EXPECT_EQ(ex["mechanism"], (Json{{"type", "updater"}, {"handled", true}}));
  EXPECT_EQ(updater_event["extra"]["context"], code);
  // This event was built before anything had been refused, so the key is missing rather than
  // showing zeros.
  EXPECT_FALSE(updater_event["extra"].contains("sentry_dropped"));
  // Dropped: the history line's claim, the repeat's two claims, the other code's event key.
  EXPECT_EQ(launch_event["extra"]["sentry_dropped"], "events=4 logs=0");
  EXPECT_EQ(launch_event["exception"]["values"][0]["mechanism"]["type"], "game-launch");
  EXPECT_EQ(requests_to(state, "/store/").size(), 2u);
}

TEST(Receiver, AfterTwentyFiveKeysOnlyCrashesAreSent) {
  NodeReceiver receiver;
  ASSERT_EQ(receiver.start_error(), "");
  auto ctx = context_for(receiver);
  // The messages end in "a" to "z", 26 different keys of which the limit admits 25. The last one
  // is refused and counted.
  for (int i = 0; i < 26; ++i) {
    capture_exception(*ctx, "main", "System.Exception",
                      "hata türü " + std::string(1, static_cast<char>('a' + i)), false, std::nullopt);
  }
  platform::CrashInfo crash{"src/shell/pass/update_pass.cpp", 88, 5, std::string("boom"), "worker"};
  // A crash is sent although the key limit is used up, which brings the total to 25 + 1 = 26
  // reports.
  capture_crash(*ctx, crash);  // fatal: sent before this returns
  flush_on_exit(*ctx);
  const Json state = receiver.wait_until(counts(26, 0));
  ASSERT_EQ(state["reports"].size(), 26u);
  int fatal = 0;
  for (const Json& r : state["reports"]) {
    if (r["level"] != "fatal") continue;
    ++fatal;
    const Json& ex = r["exception"]["values"][0];
    EXPECT_EQ(ex["type"], "panic");
    // The value joins file, line and column from the CrashInfo, with the message on a line of its
    // own.
    EXPECT_EQ(ex["value"], "panicked at src/shell/pass/update_pass.cpp:88:5:\nboom");
    EXPECT_EQ(ex["mechanism"], (Json{{"type", "panic"}, {"handled", false}}));
    // The one dropped event is the 26th exception; the crash itself does not count as a drop.
    EXPECT_EQ(r["extra"]["sentry_dropped"], "events=1 logs=0");
  }
  EXPECT_EQ(fatal, 1);
}

TEST(Receiver, LogItemsStopAfterTheBurstAndShowInDroppedCounts) {
  NodeReceiver receiver;
  ASSERT_EQ(receiver.start_error(), "");
  auto ctx = context_for(receiver);
  {
    // The block frees the limits before log_line needs them. Setting the count two below the cap
    // avoids sending thousands of items just to reach it.
    auto limits = ctx->limits.lock();
    ASSERT_TRUE(limits);
    (*limits)->log_items_sent = kLogItemCap - 2;
  }
  // A fresh bucket has tokens for all four warnings, so it is the cap that stops them: two are
  // sent and two are dropped.
  for (int i = 0; i < 4; ++i) log_line(*ctx, "uyarı " + std::to_string(i), "warning");
  capture_exception(*ctx, "main", "System.Exception", "sonra", false, std::nullopt);
  flush_on_exit(*ctx);
  const Json state = receiver.wait_until(counts(1, 2));
  EXPECT_EQ(state["logs"].size(), 2u);
  ASSERT_EQ(state["reports"].size(), 1u);
  // Warnings never ask for an event, so only the log count rises. The exception is still sent,
  // since the cap on log items does not hold back events.
  EXPECT_EQ(state["reports"][0]["extra"]["sentry_dropped"], "events=0 logs=2");
}

}  // namespace
}  // namespace launcher::telemetry
