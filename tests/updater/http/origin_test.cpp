// Where the API tokens may travel: origins of addresses, and a redirect to
// another origin that drops an origin-bound User-Agent while a redirect on
// the same origin keeps it (two real servers on 127.0.0.1).
#include "updater/http/origin.h"

#include <gtest/gtest.h>

#include <string>

#include "support/loopback_server.h"
#include "updater/http/http_client.h"

namespace launcher::updater {
namespace {

using test::Connection;
using test::LoopbackServer;
using test::RawRequest;

TEST(Origin, SchemeHostAndPortWithDefaults) {
  EXPECT_EQ(url_origin("https://CDN.example.com/a?b"), "https://cdn.example.com:443");
  EXPECT_EQ(url_origin("http://h:8080"), "http://h:8080");
  EXPECT_TRUE(same_origin("https://h/api", "https://h:443/packs/x.zip"));
  EXPECT_FALSE(same_origin("https://h/api", "http://h/api"));
  EXPECT_FALSE(same_origin("https://h/api", "https://h.evil/api"));
  EXPECT_FALSE(same_origin("https://h:444/", "https://h/"));
  EXPECT_FALSE(url_origin("ftp://h/x"));
  EXPECT_FALSE(url_origin("not a url"));
  EXPECT_TRUE(is_https("HTTPS://h/x"));
  EXPECT_FALSE(is_https("http://h/x"));
}

TEST(Origin, OriginBoundUserAgentStaysOnItsOrigin) {
  LoopbackServer other([](const RawRequest&, Connection& c) { c.respond(200, {}, "other"); });
  LoopbackServer home([&](const RawRequest& req, Connection& c) {
    if (req.path() == "/away") {
      c.respond(302, {{"Location", other.url() + "/landed"}});
    } else if (req.path() == "/stay") {
      c.respond(302, {{"Location", "/landed"}});
    } else {
      c.respond(200, {}, "home");
    }
  });
  HttpClient client;
  for (const bool bound : {true, false}) {
    for (const char* path : {"/away", "/stay"}) {
      Request r;
      r.url = home.url() + path;
      r.headers = {{"User-Agent", "secret-token"}};
      r.origin_bound_user_agent = bound;
      auto resp = client.send(r);
      ASSERT_TRUE(resp) << path;
      static_cast<void>(resp->read_to_string(1024));
    }
  }
  const auto there = other.requests();
  ASSERT_EQ(there.size(), 2u);
  EXPECT_FALSE(there[0].header("User-Agent"));  // bound: dropped at the other origin
  EXPECT_EQ(there[1].header("User-Agent"), "secret-token");
  for (const auto& r : home.requests()) EXPECT_EQ(r.header("User-Agent"), "secret-token") << r.target;
}

}  // namespace
}  // namespace launcher::updater
