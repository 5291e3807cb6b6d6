// The check against a loopback update endpoint: the request it sends, and
// how failures of the request and of the body are classified.
#include "self_update/check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "shell/config/build_config.h"
#include "support/fake_dialogs.h"
#include "support/loopback_server.h"
#include "support/scratch.h"

namespace launcher::self_update {
namespace {

using Kind = SelfUpdateCheck::Kind;
using test::Connection;
using test::LoopbackServer;
using test::RawRequest;

TEST(UpdateCheck, SendsApiRequestAndReadsOffer) {
  LoopbackServer server([](const RawRequest&, Connection& c) {
    c.respond(200, {{"Content-Type", "text/plain"}},
              "<version>3.1.10</version><url>http://x/c.zip?a=1&amp;b=2</url><mandatory>1</mandatory>");
  });
  updater::HttpClient client;
  // The two added slashes must be stripped before the path is joined; otherwise the path checked
  // below would start with extra slashes.
  const auto result = check_for_launcher_update(client, server.url() + "//");
  ASSERT_EQ(result.kind, Kind::Available);
  EXPECT_EQ(result.offer.url, "http://x/c.zip?a=1&b=2");
  EXPECT_TRUE(result.offer.mandatory);

  const auto requests = server.requests();
  // One request also means no retry. The assertion has to stop the test here, because the next
  // line indexes the list.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path(), "/api/client/v3/updater");
  ASSERT_TRUE(r.query_param("_t").has_value());
  // The bound forces milliseconds: a present-day time in seconds is about 1.7e9 and would fall far
  // below 1.6e12.
  EXPECT_GT(std::stoull(*r.query_param("_t")), 1'600'000'000'000ull);
  EXPECT_EQ(r.header("User-Agent"), std::string(config::kSelfUpdateToken));
  EXPECT_EQ(r.header("Pragma"), "no-cache");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(r.header("X-Platform"), "macos");
  EXPECT_EQ(r.header("X-Arch"), "x64");
}

TEST(UpdateCheck, ClassifiesFailures) {
  // A 503 counts as Unreachable but a 404 as Failed, so callers can tell a server in trouble from
  // a wrong answer. A 200 without the fields is Failed with the parser's message instead of an
  // HTTP one.
  struct Case {
    std::string name;
    int status;
    std::string body;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"server error", 503, "", Kind::Unreachable, "HTTP 503"},
      {"client error", 404, "", Kind::Failed, "HTTP 404"},
      {"answer without fields", 200, "<html>maintenance</html>", Kind::Failed,
       "güncelleme bilgisi okunamadı"},
      {"equal version", 200, "<version>3.1.2</version><url>u</url>", Kind::UpToDate, ""},
  };
  for (const auto& c : cases) {
    // The handler holds a reference to the current case, which is sound because the server is
    // destroyed at the end of the same iteration.
    LoopbackServer server([&c](const RawRequest&, Connection& conn) { conn.respond(c.status, {}, c.body); });
    updater::HttpClient client;
    const auto result = check_for_launcher_update(client, server.url());
    EXPECT_EQ(result.kind, c.kind) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    // The 503 case is Unreachable too, so this shows that the kind alone does not imply a timeout.
    EXPECT_FALSE(result.timed_out) << c.name;
  }
}

TEST(UpdateCheck, SlowAnswerIsUnreachableWithTimeout) {
  LoopbackServer server([](const RawRequest&, Connection& c) {
    // The answer would be a valid offer, but it comes after 3 s against a limit of 300 ms, so the
    // limit alone decides the result.
    c.sleep_for(std::chrono::seconds(3));
    c.respond(200, {}, "<version>9</version><url>u</url>");
  });
  updater::HttpClient client;
  const auto result = check_for_launcher_update(client, server.url(), std::chrono::milliseconds(300));
  EXPECT_EQ(result.kind, Kind::Unreachable);
  EXPECT_TRUE(result.timed_out);
}

TEST(UpdateCheck, OversizedAnswerIsNotReadWhole) {
  // One byte over the limit is the smallest size that must be refused. The body has no tags, so
  // reading it whole would give Failed; Unreachable shows that the transfer was cut off first. The
  // string is declared before the server because the handler refers to it.
  const std::string huge(kMaxAnswerBytes + 1, 'a');
  LoopbackServer server([&huge](const RawRequest&, Connection& c) { c.respond(200, {}, huge); });
  updater::HttpClient client;
  const auto result = check_for_launcher_update(client, server.url());
  EXPECT_EQ(result.kind, Kind::Unreachable);
  EXPECT_FALSE(result.timed_out);
}

TEST(AskAboutUpdate, MandatoryOnlyTellsOptionalAsks) {
  test::ScratchDir dir;
  // The preset answer is the refusing button, so the first call can return true only if a
  // mandatory notice ignores which button was reported.
  test::FakeDialogs dialogs(dir.path(), "button returned:Hayır");
  UpdateOffer offer;
  offer.version_text = "4.0";
  offer.mandatory = true;
  EXPECT_TRUE(ask_about_update(offer));
  offer.mandatory = false;
  EXPECT_FALSE(ask_about_update(offer));
  dialogs.set_answer("button returned:Evet");
  EXPECT_TRUE(ask_about_update(offer));

  // Scripts are kept in call order: index 0 is the mandatory notice, index 1 the refused question.
  // The accepted question is covered by the count.
  const auto scripts = dialogs.scripts();
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_NE(scripts[0].find("\"Zorunlu Güncelleme Mevcut\""), std::string::npos);
  EXPECT_NE(scripts[0].find("buttons {\"Tamam\"}"), std::string::npos);
  EXPECT_NE(scripts[1].find("\"Güncelleme Mevcut\""), std::string::npos);
  EXPECT_NE(scripts[1].find("buttons {\"Hayır\", \"Evet\"}"), std::string::npos);
  EXPECT_NE(scripts[1].find("Kullandığınız sürüm: 3.1.2.0"), std::string::npos);
}

}  // namespace
}  // namespace launcher::self_update
