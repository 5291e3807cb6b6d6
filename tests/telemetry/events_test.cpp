// Identifiers, limits, breadcrumbs and the shape of the base event, on a
// context of their own (fresh limits, no receiver needed).
#include "telemetry/events.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "telemetry/context.h"

namespace launcher::telemetry {
namespace {

// Tenant "dahlia" and system version "14.5" reappear literally in the BaseEvent and dropped-count
// expectations' event texts, so change them together with those texts.
std::shared_ptr<TelemetryContext> offline_context() {
  TelemetryConfig cfg;
  cfg.store_url = "http://127.0.0.1:9/api/1/store/";  // never reached by these tests
  cfg.envelope_url = "http://127.0.0.1:9/api/1/envelope/";
  cfg.public_key = "k";
  cfg.tenant_slug = "dahlia";
  cfg.os_version = "14.5";
  return TelemetryContext::create(cfg);
}

// The first 12 hex digits are read as one number. The second id must be exactly one higher, which
// holds only while nothing else in the process draws an id between the two calls.
TEST(EventId, IsHexCarryingTheSequenceInItsFirstDigits) {
  const std::regex form("[0-9a-f]{32}");
  const std::string a = new_event_id();
  const std::string b = new_event_id();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  // Present-day clocks: 12 digits of sequence, then "0000".
  EXPECT_EQ(a.substr(12, 4), "0000");
  EXPECT_NE(a.substr(0, 16), b.substr(0, 16));
  EXPECT_EQ(std::stoull(b.substr(0, 12), nullptr, 16), std::stoull(a.substr(0, 12), nullptr, 16) + 1);
}

TEST(Clocks, UnixSecondsAndMonotonicMilliseconds) {
  // 1.6e9 seconds falls in September 2020, so a clock that counts from boot or process start fails
  // here.
  EXPECT_GT(unix_seconds_now(), 1.6e9);
  const auto t0 = telemetry_clock_ms();
  EXPECT_GE(t0, 0);
  EXPECT_GE(telemetry_clock_ms(), t0);
}

TEST(Release, PadsVersionToFourNumbers) {
  EXPECT_EQ(release_name(), "launcher@3.1.2.0");
  EXPECT_EQ(release_name("3"), "launcher@3.0.0.0");
  EXPECT_EQ(release_name("1.2.3.4.5"), "launcher@1.2.3.4.5");
}

TEST(TakeToken, BurstThenRefillAtTheRate) {
  TelemetryLimits limits;
  int passed = 0;
  // All 60 calls carry the same time, so nothing refills between them: the 50 tokens of a fresh
  // bucket pass and the other 10 calls count as dropped.
  for (int i = 0; i < 60; ++i) passed += allow_log_item(limits, 1000) ? 1 : 0;
  EXPECT_EQ(passed, 50);
  EXPECT_EQ(limits.logs_dropped, 10u);
  passed = 0;
  // One second later 10 tokens are back, so half of the 20 calls pass. The totals become 50 + 10
  // sent and 10 + 10 dropped.
  for (int i = 0; i < 20; ++i) passed += allow_log_item(limits, 2000) ? 1 : 0;
  EXPECT_EQ(passed, 10);
  EXPECT_EQ(limits.log_items_sent, 60u);
  EXPECT_EQ(limits.logs_dropped, 20u);

  // This bucket starts with 40 tokens and gains 20 per second, which is one every 50 ms. After it
  // is emptied at 5 ms, 54 ms gives 49 * 20 / 1000 = 0.98 of a token and 55 ms completes the first
  // whole one.
  TokenBucket b{20, 40, 40, -1};
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(take_token(b, 5));
  EXPECT_FALSE(take_token(b, 5));
  EXPECT_FALSE(take_token(b, 54));  // 0.98 of a token
  EXPECT_TRUE(take_token(b, 55));
  EXPECT_FALSE(take_token(b, 10));  // a clock going back refills nothing
}

TEST(AllowLogItem, StopsForGoodAfterTheCap) {
  TelemetryLimits limits;
  // Starting one below the cap leaves room for a single item. The second call comes 100 seconds
  // later, when the bucket would be full again, so its refusal can only come from the cap. A
  // refill at that point would also lift the tokens above the 49 checked at the end.
  limits.log_items_sent = kLogItemCap - 1;
  EXPECT_TRUE(allow_log_item(limits, 0));
  EXPECT_FALSE(allow_log_item(limits, 100000));
  EXPECT_EQ(limits.logs_dropped, 1u);
  EXPECT_DOUBLE_EQ(limits.log_bucket.tokens, 49.0);  // the bucket is not asked past the cap
}

// The keys below are appended rather than built with "k" + ...: GCC 12 reports a
// false -Wrestrict (its bug 105329) inside that operator+ in optimised builds.
TEST(ClaimKey, TwentyFiveDistinctKeysPerKindEachOnce) {
  TelemetryLimits limits;
  // Kind 1 is filled to its limit with k0 to k24. After that a new key and a repeated one are both
  // refused.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(claim_key(limits, 1, std::string("k").append(std::to_string(i))));
  EXPECT_FALSE(claim_key(limits, 1, "another"));
  EXPECT_FALSE(claim_key(limits, 1, "k3"));
  EXPECT_TRUE(claim_key(limits, 0, "k3"));  // kinds are separate
  EXPECT_FALSE(claim_key(limits, 0, "k3"));
  // The three drops are "another" and "k3" under kind 1, and the second "k3" under kind 0. Refused
  // claims do not raise keys_claimed.
  EXPECT_EQ(limits.events_dropped, 3u);
  EXPECT_EQ(limits.keys_claimed[0], 1u);
  EXPECT_EQ(limits.keys_claimed[1], 25u);
}

TEST(Breadcrumbs, ThrottledCutAndBounded) {
  auto ctx = offline_context();
  // All 45 lines come at time 0, so the first 40 use up the bucket and the last 5 are only counted
  // as dropped.
  for (int i = 0; i < 45; ++i) add_breadcrumb(*ctx, "satir " + std::to_string(i), "info", 0);
  {
    // The enclosing block releases the buffer before the later add_breadcrumb calls, which have to
    // lock it themselves.
    auto crumbs = ctx->breadcrumbs.lock();
    ASSERT_TRUE(crumbs);
    EXPECT_EQ((*crumbs)->size(), 40u);
    const Json& first = (*crumbs)->front();
    // The timestamp is taken from the crumb itself because it changes with each run; the rest of
    // the text, key order included, is compared exactly.
    EXPECT_EQ(first.dump(),
              "{\"category\":\"launcher\",\"level\":\"info\",\"message\":\"satir 0\",\"timestamp\":" +
                  Json(first["timestamp"]).dump() + "}");
  }
  EXPECT_EQ(ctx->limits.lock().value()->breadcrumbs_dropped, 5u);
  // Ten seconds later the bucket is full again; the buffer keeps the newest 100.
  for (int round = 1; round <= 3; ++round) {
    // Three rounds of 40 join the 40 crumbs already held, 160 in all. Keeping the newest 100
    // leaves 20 of r1, 40 of r2 and 40 of r3, so the front is r1.
    for (int i = 0; i < 40; ++i)
      add_breadcrumb(*ctx, std::string("r").append(std::to_string(round)), "warning", round * 10000);
  }
  auto crumbs = ctx->breadcrumbs.lock();
  ASSERT_TRUE(crumbs);
  EXPECT_EQ((*crumbs)->size(), 100u);
  EXPECT_EQ((*crumbs)->front()["message"], "r1");
  EXPECT_EQ((*crumbs)->back()["message"], "r3");
}

TEST(Breadcrumbs, MessageIsRedactedAndCutTo500Characters) {
  auto ctx = offline_context();
  std::string long_text;
  // Each "ç" takes two bytes in UTF-8, which tells a cut by characters from a cut by bytes.
  for (int i = 0; i < 600; ++i) long_text += "ç";
  add_breadcrumb(*ctx, "password=geheim " + long_text, "error", 0);
  auto crumbs = ctx->breadcrumbs.lock();
  ASSERT_TRUE(crumbs);
  const std::string message = (*crumbs)->back()["message"];
  EXPECT_TRUE(message.starts_with("password=*** ççç"));
  // The cut comes before the redaction: "password=geheim " uses 16 of the 500 characters and
  // leaves room for 484 "ç". Redaction then shortens the prefix to 13 bytes, giving 13 + 968 = 981
  // bytes. Redacting first would leave 487 of them.
  EXPECT_EQ(message.size(), std::string("password=*** ").size() + 2 * (500 - 16));
}

TEST(BaseEvent, CarriesEveryKeyInByteOrder) {
  auto ctx = offline_context();
  add_breadcrumb(*ctx, "kontrol", "info", 0);
  const Json event = build_base_event(*ctx, "error", "updater");
  const std::string text = to_json_text(event);
  // The pattern must match the whole text, so an added, missing or reordered key fails the test.
  // Only the event id and the two timestamps may vary.
  const std::regex shape(
      "\\{\"breadcrumbs\":\\{\"values\":\\[\\{\"category\":\"launcher\",\"level\":\"info\",\"message\":"
      "\"kontrol\",\"timestamp\":[0-9.e+]+\\}\\]\\},"
      "\"contexts\":\\{\"os\":\\{\"name\":\"macOS\",\"version\":\"14.5\"\\},\"runtime\":\\{\"name\":"
      "\"cpp\"\\}\\},"
      "\"dist\":\"osx-x64\",\"environment\":\"production\",\"event_id\":\"[0-9a-f]{32}\",\"extra\":\\{\\},"
      "\"level\":\"error\",\"logger\":\"launcher\",\"platform\":\"native\",\"release\":\"launcher@3.1.2.0\","
      "\"tags\":\\{\"app\":\"launcher\",\"category\":\"updater\",\"tenant\":\"dahlia\"\\},"
      "\"timestamp\":[0-9.e+]+\\}");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST(BaseEvent, ReportsDroppedCountsOnceAnyIsNonZero) {
  auto ctx = offline_context();
  EXPECT_FALSE(build_base_event(*ctx, "error", "x")["extra"].contains("sentry_dropped"));
  {
    // The lock has to end with this block, since build_base_event reads these same counts
    // afterwards.
    auto limits = ctx->limits.lock();
    ASSERT_TRUE(limits);
    (*limits)->logs_dropped = 7;
  }
  EXPECT_EQ(build_base_event(*ctx, "error", "x")["extra"]["sentry_dropped"], "events=0 logs=7");
}

TEST(LogEnvelope, IsThreeLinesWithSortedKeys) {
  const std::string body = build_log_envelope("dahlia", "warn", "3 dosya atlandi");
  // The three lines are the envelope header, the item header and the payload, each closed by a
  // line feed, the last one too.
  const std::regex shape(
      "\\{\\}\n"
      "\\{\"content_type\":\"application/vnd.sentry.items.log\\+json\",\"item_count\":1,\"type\":\"log\"\\}\n"
      "\\{\"items\":\\[\\{\"attributes\":\\{"
      "\"app\":\\{\"type\":\"string\",\"value\":\"launcher\"\\},"
      "\"sentry.environment\":\\{\"type\":\"string\",\"value\":\"production\"\\},"
      "\"sentry.release\":\\{\"type\":\"string\",\"value\":\"launcher@3.1.2.0\"\\},"
      "\"tavrik.tenant\":\\{\"type\":\"string\",\"value\":\"dahlia\"\\}\\},"
      "\"body\":\"3 dosya "
      "atlandi\",\"level\":\"warn\",\"timestamp\":[0-9.e+]+,\"trace_id\":\"[0-9a-f]{32}\"\\}\\]\\}\n");
  EXPECT_TRUE(std::regex_match(body, shape)) << body;
}

TEST(Capture, DisabledContextDoesNothing) {
  // Without a configuration the context still has its limits and breadcrumbs, so the test can show
  // that the calls left both untouched.
  auto ctx = TelemetryContext::create(std::nullopt);
  capture_updater_error(*ctx, "E", "detail");
  capture_exception(*ctx, "main", "System.Exception", "m", false, std::nullopt);
  log_line(*ctx, "satir", "error");
  EXPECT_EQ(ctx->limits.lock().value()->keys_claimed[1], 0u);
  EXPECT_TRUE(ctx->breadcrumbs.lock().value()->empty());
}

}  // namespace
}  // namespace launcher::telemetry
