// HttpClient against real loopback servers: what goes on the wire, how each
// kind of failure is reported, time-outs, cancellation, redirects, sharing
// between threads and connection reuse.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/slowdown.h"
#include "updater/http/http_client.h"

namespace launcher::updater {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::LoopbackServer;
using test::RawRequest;

// The 250 ms read time-out is what the servers' pauses are measured against: gaps of 100 ms must
// pass, silences of seconds must fail.
HttpClientOptions fast_options() {
  HttpClientOptions o;
  o.connect_timeout = 1000ms;
  o.read_timeout = 250ms;
  return o;
}

// Sets nothing but the address. The redirect test sees such a request arrive as GET with an empty
// body.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Expects a failed send and returns its classification.
UpdateError send_fails(HttpClient& client, const Request& request) {
  auto r = client.send(request);
  EXPECT_FALSE(r.has_value()) << request.url;
  if (r) return Permanent{"unexpected success"};
  return classify_http_error(r.error());
}

// A port nothing listens on: bound, never listening, and held until the
// object goes, so no other program can take it meanwhile (a connection to
// it is refused).
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, so the kernel picks a free one. getsockname then reads back
    // which one it was.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Maps every host name to the given addresses and records what it was asked.
class LoopbackResolver : public Resolver {
 public:
  explicit LoopbackResolver(std::vector<std::string> addresses = {"127.0.0.1"})
      : addresses_(std::move(addresses)) {}
  // The port is ignored and the answer is the same for every name, so made-up host names reach the
  // loopback servers. Tests look at asked after send has returned.
  Result<std::vector<std::string>, IoError> resolve(const std::string& host, std::uint16_t) override {
    asked.push_back(host);
    return addresses_;
  }
  std::vector<std::string> asked;

 private:
  std::vector<std::string> addresses_;
};

TEST(HttpClient, SendsHeadersInOrderAndStreamsTheBody) {
  // A patterned body, large enough that the transfer is paused and resumed
  // many times while the caller reads small pieces.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The byte depends on its position (index 0 gives 0, 1 gives 30, 2 gives 61), so a lost,
  // repeated or swapped piece shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 8);
  LoopbackServer server([&](const RawRequest& req, Connection& c) {
    if (req.method == "POST") {
      c.respond(200, {{"X-Echo-Length", std::to_string(req.body.size())}}, "ok");
    } else if (req.path() == "/chunked") {
      c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      char size[32];
      // Chunk sizes run 1, 4, 13, 40, 121 and so on, and never exceed 100003, so chunk borders
      // fall at uneven places relative to the reads. The step adds the n just sent to at before it
      // works out the next n.
      for (std::size_t at = 0, n = 1; at < big.size(); at += n, n = n * 3 % 100'003 + 1) {
        // Cuts the last chunk to what is left, which also makes at land exactly on big.size() and
        // end the loop.
        n = std::min(n, big.size() - at);
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        c.write(size + big.substr(at, n) + "\r\n");
      }
      c.write("0\r\n\r\n");
    } else {
      c.respond(200, {{"Content-Type", "application/octet-stream"}}, big);
    }
  });
  HttpClient client(fast_options());

  Request r = get(server.url() + "/api/x?_t=1");
  r.headers = api_headers("token-value");
  auto resp = client.send(r);
  ASSERT_TRUE(resp) << resp.error().describe();
  EXPECT_EQ(resp->status(), 200);
  EXPECT_EQ(resp->header("content-type"), "application/octet-stream");
  EXPECT_FALSE(resp->header("X-Missing"));
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = resp->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().description;
    // Zero bytes without an error marks the end of the body.
    if (*n == 0) break;
    ASSERT_LE(*n, sizeof buf);
    got.append(buf, *n);
  }
  // Compared inside EXPECT_TRUE so that a mismatch prints the length received and not two bodies
  // of 3 MB.
  EXPECT_TRUE(got == big) << got.size();

  auto chunked = client.send(get(server.url() + "/chunked"));
  ASSERT_TRUE(chunked) << chunked.error().describe();
  std::this_thread::sleep_for(50ms);  // let the transfer fill its buffer and pause
  got.clear();
  for (;;) {
    // Reads of 1000 bytes drain the buffer more slowly than the 4096 used above, so a paused
    // transfer has to resume in small steps.
    auto n = chunked->read(buf, 1000);
    ASSERT_TRUE(n) << n.error().description;
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got == big) << got.size();

  // A large POST body: no "Expect: 100-continue", no form content type.
  Request post = get(server.url() + "/store");
  post.method = "POST";
  post.body = std::string(1536 * 1024, 'b');
  // A header with an empty value must still be sent; the last checks tell it apart from one that
  // is missing.
  post.headers = {{"X-First", "1"}, {"X-Empty", ""}};
  auto posted = client.send(post);
  ASSERT_TRUE(posted) << posted.error().describe();
  EXPECT_EQ(posted->header("X-Echo-Length"), std::to_string(post.body.size()));
  EXPECT_EQ(posted->read_to_string(100).value(), "ok");

  // The log is in order of arrival: 0 is the API call, 1 the chunked download, 2 the POST.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/api/x?_t=1");
  std::vector<std::string> names;
  for (const auto& [k, v] : seen[0].headers) {
    // Host and Accept are left out, so the comparison covers the order of the remaining names
    // only.
    if (k != "Host" && k != "Accept") names.push_back(k);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"User-Agent", "Pragma", "Cache-Control", "X-Platform", "X-Arch"}));
  // The argument of api_headers travels as the User-Agent value.
  EXPECT_EQ(seen[0].header("User-Agent"), "token-value");
  EXPECT_FALSE(seen[2].header("Expect"));
  EXPECT_FALSE(seen[2].header("Content-Type"));
  // A missing header would give an empty optional, which does not equal "".
  EXPECT_EQ(seen[2].header("X-Empty"), "");
  EXPECT_EQ(seen[2].body.size(), post.body.size());
}

TEST(HttpClient, ErrorStatusesAreFailuresWithHeaders) {
  LoopbackServer server([](const RawRequest& req, Connection& c) {
    // The path selects the answer: "/404" without its slash becomes status 404.
    const int status = std::stoi(req.path().substr(1));
    c.respond(status, {{"Content-Range", "bytes */10"}}, "error page");
  });
  HttpClient client(fast_options());

  auto r404 = client.send(get(server.url() + "/404"));
  ASSERT_FALSE(r404);
  EXPECT_EQ(r404.error().status, 404);
  const UpdateError e404 = classify_http_error(r404.error());
  ASSERT_TRUE(e404.is_permanent());
  EXPECT_EQ(e404.message(), "HTTP 404");

  auto r416 = client.send(get(server.url() + "/416"));
  ASSERT_FALSE(r416);
  // The server wrote Content-Range, so this lookup also shows that names match in any case on a
  // failed request.
  EXPECT_EQ(r416.error().header("content-range"), "bytes */10");

  const UpdateError e503 = send_fails(client, get(server.url() + "/503"));
  // A 503 may pass and is worth another try, while the 404 above is final.
  ASSERT_TRUE(e503.is_transient());
  EXPECT_EQ(e503.message(), "HTTP 503");
  EXPECT_EQ(e503.transient()->code, "HttpRequestException(HttpStatus 503)");

  // 3xx without a Location and 304 are plain responses.
  auto r304 = client.send(get(server.url() + "/304"));
  ASSERT_TRUE(r304);
  EXPECT_EQ(r304->status(), 304);
  // Small error bodies are read away: one connection served all four.
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(HttpClient, ReadTimeoutAwaitingHeadersDiffersFromOneInTheBody) {
  LoopbackServer server([](const RawRequest& req, Connection& c) {
    if (req.path() == "/head") {
      // Longer than the 2 s bound checked below and scaled by the same helper, so a send that
      // merely waited for the server to give up would fail that check.
      c.sleep_for(test::slow_bound(3s));
      return;
    }
    // Promises 100 bytes and sends ten. The first read gets those ten, and the second one has
    // nothing left to return and must time out.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    c.sleep_for(3s);
  });
  HttpClient client(fast_options());

  const auto t0 = std::chrono::steady_clock::now();
  const UpdateError head = send_fails(client, get(server.url() + "/head"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, test::slow_bound(2s));
  ASSERT_TRUE(head.is_transient());
  EXPECT_EQ(head.message(), "zaman aşımı");
  // Before the headers arrive the time-out fails send itself and is wrapped as a transport error.
  // In the body, send has already succeeded, so read reports the bare TimeoutException.
  EXPECT_EQ(head.transient()->code, "Transport(Io) > TimeoutException");
  EXPECT_TRUE(head.timed_out());

  auto resp = client.send(get(server.url() + "/body"));
  ASSERT_TRUE(resp) << resp.error().describe();
  char buf[256];
  auto first = resp->read(buf, sizeof buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buf, *first), "0123456789");
  auto stalled = resp->read(buf, sizeof buf);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, IoErrorKind::TimedOut);
  const ClassifiedIo c = classify_io_error(stalled.error());
  EXPECT_EQ(c.code, "TimeoutException");
  EXPECT_TRUE(c.timed_out);
  // The error sticks.
  EXPECT_FALSE(resp->read(buf, sizeof buf));
}

TEST(HttpClient, SlowButSteadyBodyIsNotATimeout) {
  LoopbackServer server([](const RawRequest&, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
    // Six gaps of 100 ms add up to 600 ms, more than the 250 ms read time-out, but no single gap
    // reaches it. The limit applies to silence, not to the length of the download.
    for (int i = 0; i < 6; ++i) {
      c.sleep_for(100ms);
      c.write("z");
    }
  });
  HttpClient client(fast_options());
  auto resp = client.send(get(server.url() + "/"));
  ASSERT_TRUE(resp);
  // The caller taking its time between reads does not count either.
  std::this_thread::sleep_for(400ms);
  auto body = resp->read_to_string(100);
  ASSERT_TRUE(body) << body.error().description;
  EXPECT_EQ(*body, "zzzzzz");
}

TEST(HttpClient, RefusedConnection) {
  HttpClient client(fast_options());
  const ClosedPort closed;
  const UpdateError e = send_fails(client, get("http://127.0.0.1:" + std::to_string(closed.port()) + "/"));
  ASSERT_TRUE(e.is_transient());
  // 111 is ECONNREFUSED on Linux.
  EXPECT_EQ(e.transient()->code, "Transport(ConnectionFailed) > SocketException(111)");
  EXPECT_EQ(e.message(), "Connection refused");
  EXPECT_FALSE(e.timed_out());
}

TEST(HttpClient, HostNamesGoThroughTheResolver) {
  LoopbackServer server(
      [](const RawRequest& req, Connection& c) { c.respond(200, {}, *req.header("Host")); });
  auto resolver = std::make_shared<LoopbackResolver>();
  HttpClientOptions o = fast_options();
  o.resolver = resolver;
  HttpClient client(o);
  const std::string host = "updates.launcher.test:" + std::to_string(server.port());
  auto resp = client.send(get("http://" + host + "/x"));
  ASSERT_TRUE(resp) << resp.error().describe();
  EXPECT_EQ(resp->read_to_string(100).value(), host);
  // The resolver is asked once, for the bare name without the port.
  EXPECT_EQ(resolver->asked, (std::vector<std::string>{"updates.launcher.test"}));

  // Every address is tried in the order given (nothing listens on the first two).
  HttpClientOptions several = fast_options();
  // The IPv6 address between two IPv4 ones makes the fallback cross address families both ways.
  // The port comes from the URL and is the same for all three.
  several.resolver =
      std::make_shared<LoopbackResolver>(std::vector<std::string>{"127.0.0.2", "::1", "127.0.0.1"});
  HttpClient fallback(several);
  auto third = fallback.send(get("http://" + host + "/y"));
  ASSERT_TRUE(third) << third.error().describe();
  EXPECT_EQ(third->status(), 200);
}

TEST(HttpClient, LookupThatNeverAnswersIsCutOff) {
  auto release = std::make_shared<std::promise<void>>();
  // The lookup holds its own copy of this future, so it stays valid even if the lookup is still
  // blocked after send has given up on it.
  std::shared_future<void> released = release->get_future().share();
  HttpClientOptions o = fast_options();
  // The lookup blocks until the promise is set, so the 200 ms limit is the only thing that can end
  // the first request.
  o.resolver = std::make_shared<TimedResolver>(
      200ms, [released](const std::string&, std::uint16_t) -> Result<std::vector<std::string>, IoError> {
        released.wait();
        return std::vector<std::string>{"127.0.0.1"};
      });
  HttpClient client(o);
  const auto t0 = std::chrono::steady_clock::now();
  const UpdateError e = send_fails(client, get("http://never.launcher.test/"));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, test::slow_bound(1s));
  ASSERT_TRUE(e.is_transient());
  EXPECT_EQ(e.message(), "zaman aşımı");
  EXPECT_EQ(e.transient()->code, "Transport(Dns) > TimeoutException");
  EXPECT_TRUE(e.timed_out());

  // The wait for the lookup also ends on the cancel flag.
  Request r = get("http://never.launcher.test/");
  const auto t1 = std::chrono::steady_clock::now();
  r.cancelled = [t1] { return std::chrono::steady_clock::now() - t1 > 50ms; };
  auto cancelled = client.send(r);
  // Below the 200 ms lookup limit, so the flag, which turns true after 50 ms, must be what ended
  // the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 150ms);
  // Lets a lookup that is still blocked finish. It comes before the ASSERT lines because a failing
  // one leaves the test at once.
  release->set_value();
  ASSERT_FALSE(cancelled);
  ASSERT_TRUE(cancelled.error().cause);
  EXPECT_EQ(cancelled.error().cause->kind, IoErrorKind::Interrupted);
}

TEST(HttpClient, UnresolvableNameIsADnsFailure) {
  HttpClient client(fast_options());
  const UpdateError e = send_fails(client, get("http://no-such-host.invalid/"));
  ASSERT_TRUE(e.is_transient());
  // The .invalid domain is reserved and never resolves. rfind with position 0 tests for a prefix;
  // the rest of the code is left open because it depends on how the system reports the failure.
  EXPECT_EQ(e.transient()->code.rfind("Transport(Dns) > ", 0), 0u) << e.transient()->code;
}

TEST(HttpClient, FollowsAtMostFiveRedirects) {
  LoopbackServer server([](const RawRequest& req, Connection& c) {
    // /r/N redirects N more times (relative addresses), then answers with the method used.
    const int n = std::stoi(req.path().substr(3));
    if (n > 0) {
      // The first hop has no "see" and gets a 302, the later ones a 303. From /r/5 the client goes
      // to /r/4?see=1 and on down to /r/0?see=1, five redirects in all.
      c.respond(req.query_param("see") ? 303 : 302, {{"Location", "/r/" + std::to_string(n - 1) + "?see=1"}});
    } else {
      c.respond(200, {}, req.method + " " + std::to_string(req.body.size()));
    }
  });
  HttpClient client(fast_options());

  auto five = client.send(get(server.url() + "/r/5"));
  ASSERT_TRUE(five) << five.error().describe();
  EXPECT_EQ(five->read_to_string(100).value(), "GET 0");

  // One hop more than allowed: the sixth redirect is an error, and one that may be retried.
  const UpdateError six = send_fails(client, get(server.url() + "/r/6"));
  ASSERT_TRUE(six.is_transient());
  EXPECT_EQ(six.transient()->code, "Transport(TooManyRedirects)");

  // A POST answered with a redirect continues as a GET without body.
  Request post = get(server.url() + "/r/1");
  post.method = "POST";
  post.body = "payload";
  post.headers = {{"Content-Type", "text/plain"}};
  auto moved = client.send(post);
  ASSERT_TRUE(moved) << moved.error().describe();
  // The server reports method and body size as it saw them, so "GET 0" shows that both the POST
  // and its seven bytes were dropped.
  EXPECT_EQ(moved->read_to_string(100).value(), "GET 0");
}

TEST(HttpClient, RedirectsToAnotherHostOrSchemeAreCheckedAgain) {
  LoopbackServer other([](const RawRequest&, Connection& c) { c.respond(200, {}, "landed"); });
  const std::string elsewhere = "http://cdn.launcher.test:" + std::to_string(other.port());
  LoopbackServer server([&elsewhere](const RawRequest& req, Connection& c) {
    if (req.path() == "/same") {
      c.respond(302, {{"Location", "/landed"}});
    } else if (req.path() == "/host") {
      c.respond(302, {{"Location", elsewhere + "/landed"}});
    } else if (req.path() == "/scheme") {
      c.respond(302, {{"Location", "ftp://127.0.0.1/landed"}});
    } else {
      c.respond(200, {}, "same host");
    }
  });
  auto resolver = std::make_shared<LoopbackResolver>();
  HttpClientOptions o = fast_options();
  o.resolver = resolver;
  HttpClient client(o);
  const std::string origin = "http://api.launcher.test:" + std::to_string(server.port());
  auto with_secrets = [](std::string url) {
    Request r = get(std::move(url));
    r.headers = {{"User-Agent", "tenant-access-token"}, {"Authorization", "Bearer t"}, {"Cookie", "s=1"}};
    return r;
  };

  // On the same host every header stays.
  auto same = client.send(with_secrets(origin + "/same"));
  ASSERT_TRUE(same) << same.error().describe();
  // The newest entry is the request after the redirect; the one before it is /same itself.
  const RawRequest landed_here = server.requests().back();
  EXPECT_EQ(landed_here.path(), "/landed");
  EXPECT_EQ(landed_here.header("User-Agent"), "tenant-access-token");
  EXPECT_EQ(landed_here.header("Authorization"), "Bearer t");

  // Another host is looked up through the resolver and gets neither the
  // credentials nor the access token (which travels as the User-Agent).
  auto moved = client.send(with_secrets(origin + "/host"));
  ASSERT_TRUE(moved) << moved.error().describe();
  EXPECT_EQ(moved->read_to_string(100).value(), "landed");
  // A client that resolved redirect targets by another route would leave this name out of the
  // list.
  EXPECT_NE(std::find(resolver->asked.begin(), resolver->asked.end(), "cdn.launcher.test"),
            resolver->asked.end());
  // Must hold before front() is used, since an empty log has no first entry.
  ASSERT_EQ(other.request_count(), 1u);
  const RawRequest landed = other.requests().front();
  EXPECT_EQ(landed.header("Authorization"), std::nullopt);
  EXPECT_EQ(landed.header("Cookie"), std::nullopt);
  // Only the token is forbidden here; the header may be missing or hold another value.
  EXPECT_NE(landed.header("User-Agent"), "tenant-access-token");

  // A redirect's scheme is checked like the first address's.
  auto ftp = client.send(with_secrets(origin + "/scheme"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().kind, TransportKind::UnknownScheme);
}

TEST(HttpClient, BadAddressesArePermanent) {
  HttpClient client(fast_options());
  // In turn: no scheme, no host, a port above 65535, and a path with neither scheme nor host. None
  // of them can get better on a retry, hence permanent.
  const char* malformed[] = {"not a url", "http://", "http://127.0.0.1:99999/", "/relative/only"};
  for (const char* url : malformed) {
    auto r = client.send(get(url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, TransportKind::InvalidUrl) << url;
    EXPECT_TRUE(classify_http_error(r.error()).is_permanent()) << url;
  }
  auto ftp = client.send(get("ftp://127.0.0.1/file"));
  ASSERT_FALSE(ftp);
  // This address is well formed, so it is reported by its scheme and not as InvalidUrl, though it
  // is just as permanent.
  EXPECT_EQ(ftp.error().kind, TransportKind::UnknownScheme);
  const UpdateError e = classify_http_error(ftp.error());
  ASSERT_TRUE(e.is_permanent());
  EXPECT_FALSE(e.message().empty());
}

TEST(HttpClient, GarbledResponsesGiveOneError) {
  struct Case {
    const char* raw;
    const char* code;
  };
  // The first three break the status line: a wrong protocol name, no status at all, a letter
  // inside the number. The last two have a valid status and break a header: one has no colon, the
  // other a space in its name.
  const Case cases[] = {
      {"HTPT/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "Transport(BadStatus)"},
      {"garbage without status\r\n\r\n", "Transport(BadStatus)"},
      {"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", "Transport(BadStatus)"},
      {"HTTP/1.1 200 OK\r\nthis is not a header\r\nContent-Length: 0\r\n\r\n", "Transport(BadHeader)"},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\nContent-Length: 0\r\n\r\n", "Transport(BadHeader)"},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const RawRequest&, Connection& conn) {
      conn.write(c.raw);
      // The connection ends right behind the bad bytes. The error must still name the bad status
      // or header and not the early end.
      conn.close_now();
    });
    HttpClient client(fast_options());
    const UpdateError e = send_fails(client, get(server.url() + "/"));
    ASSERT_TRUE(e.is_transient()) << c.raw;
    EXPECT_EQ(e.transient()->code, c.code) << c.raw;
  }
}

TEST(HttpClient, BoundedReadRejectsLongBodies) {
  LoopbackServer server([](const RawRequest& req, Connection& c) {
    if (req.path() == "/chunked") {
      c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      // Chunk sizes are hexadecimal, so 400 means 1024 bytes. Twenty of them give 20480, the same
      // size as the plain answer below.
      for (int i = 0; i < 20; ++i) c.write("400\r\n" + std::string(1024, 'c') + "\r\n");
      c.write("0\r\n\r\n");
    } else {
      c.respond(200, {}, std::string(20 * 1024, 'l'));
    }
  });
  HttpClient client(fast_options());
  // With /length the size is announced up front; with /chunked it only becomes known while
  // reading. The limit has to hold both ways.
  for (const char* path : {"/length", "/chunked"}) {
    auto resp = client.send(get(server.url() + path));
    ASSERT_TRUE(resp) << path;
    auto body = resp->read_to_string(10 * 1024);
    ASSERT_FALSE(body) << path;
    EXPECT_EQ(body.error().kind, IoErrorKind::InvalidData) << path;
    auto fits = client.send(get(server.url() + path));
    ASSERT_TRUE(fits);
    // The limit is inclusive: a body of exactly 20480 bytes is accepted.
    EXPECT_EQ(fits->read_to_string(20 * 1024).value().size(), 20u * 1024u) << path;
  }
}

TEST(HttpClient, BodyCutShortIsAReadError) {
  LoopbackServer server([](const RawRequest&, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    c.close_now();
  });
  HttpClient client(fast_options());
  auto resp = client.send(get(server.url() + "/"));
  ASSERT_TRUE(resp);
  // Nine of the promised 100 bytes arrive. The limit of 1000 lies above both figures, so the error
  // can only come from the missing rest.
  auto body = resp->read_to_string(1000);
  ASSERT_FALSE(body);
  EXPECT_EQ(classify_io_error(body.error()).code, "IOException(UnexpectedEof)");
}

TEST(HttpClient, CancellingAStalledReadReturnsQuickly) {
  LoopbackServer server([](const RawRequest&, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
    c.sleep_for(5s);
  });
  HttpClientOptions o = fast_options();
  // Raised far above the 150 ms after which the flag is set, so the time-out cannot be what ends
  // the stalled read.
  o.read_timeout = 5s;
  HttpClient client(o);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Request r = get(server.url() + "/");
  r.cancelled = [flag] { return flag->load(); };
  auto resp = client.send(r);
  ASSERT_TRUE(resp);
  char buf[64];
  // Takes the "abc" already sent; the next read then has nothing to return and waits.
  ASSERT_TRUE(resp->read(buf, sizeof buf));
  std::chrono::steady_clock::time_point set_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    set_at = std::chrono::steady_clock::now();
    flag->store(true);
  });
  auto stalled = resp->read(buf, sizeof buf);
  // Taken before the join, so that waiting for the thread does not count towards the delay.
  const auto returned = std::chrono::steady_clock::now();
  // The join also makes the thread's write to set_at visible here, so it must come before set_at
  // is read.
  canceller.join();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, IoErrorKind::Interrupted);
  EXPECT_LT(returned - set_at, test::slow_bound(100ms));

  // A request whose flag is already set does not go out at all.
  auto refused = client.send(r);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().cause);
  EXPECT_EQ(refused.error().cause->kind, IoErrorKind::Interrupted);
  // Still only the first request: the refused one never reached the server.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, DeadlineCoversTheWholeRequest) {
  LoopbackServer server([](const RawRequest&, Connection& c) {
    // Trickles the head so that no single read waits long.
    for (const char* part : {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "B: 2\r\n", "C: 3\r\n", "D: 4\r\n", "\r\n"}) {
      // Ends the handler when the sleep reports that it did not run to its end.
      if (!c.sleep_for(100ms)) return;
      c.write(part);
    }
  });
  HttpClient client(fast_options());
  Request r = get(server.url() + "/");
  // The full head takes six steps of 100 ms, about 600 ms. No gap reaches the 250 ms read
  // time-out, so only this deadline can stop the request.
  r.deadline = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  const UpdateError e = send_fails(client, r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, test::slow_bound(1s));
  ASSERT_TRUE(e.is_transient());
  EXPECT_TRUE(e.timed_out());
  // The code is the same as for a read time-out while waiting for headers, so callers need no
  // separate case.
  EXPECT_EQ(e.transient()->code, "Transport(Io) > TimeoutException");
}

TEST(HttpClient, ProxyVariablesAreIgnored) {
  LoopbackServer server([](const RawRequest&, Connection& c) { c.respond(200, {}, "direct"); });
  const ClosedPort closed;
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed.port());
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  // Set before the client is built, so it would see them whether it reads them on construction or
  // on each send. NO_PROXY is cleared because it could exempt the loopback address and hide a
  // client that obeys the others.
  for (const char* v : vars) ::setenv(v, dead.c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  HttpClient client(fast_options());
  auto resp = client.send(get(server.url() + "/"));
  // Undone before the first ASSERT, which could leave the test and pass the dead proxy on to later
  // ones.
  for (const char* v : vars) ::unsetenv(v);
  ASSERT_TRUE(resp) << resp.error().describe();
  EXPECT_EQ(resp->read_to_string(100).value(), "direct");
}

TEST(HttpClient, SharedBetweenThreadsReusesConnections) {
  LoopbackServer server([](const RawRequest& req, Connection& c) {
    // Head and body in one write, so that the server's delayed ACKs do not set the pace.
    const std::string body = req.path() + "!";
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  HttpClientOptions options = fast_options();
#ifdef LAUNCHER_SANITIZER_BUILD
  // Sixteen threads under a sanitizer on a busy machine: what is tested here
  // is sharing, not the time-outs.
  options.connect_timeout = std::chrono::seconds(10);
  options.read_timeout = std::chrono::seconds(10);
#endif
  HttpClient client(options);
  constexpr int kThreads = 16;
  constexpr int kEach = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. Everything else is shared by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto resp = client.send(get(server.url() + path));
        // A failed request is not reported here; it shows up as a total below 320.
        if (!resp) continue;
        auto body = resp->read_to_string(1000);
        // Each path is unique, so a body handed to the wrong thread does not match and is not
        // counted.
        if (body && *body == path + "!") ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kThreads * kEach));
  // At most 32 connections for 320 requests, which is possible only if connections are reused,
  // also across a thread's own requests.
  EXPECT_LE(server.connection_count(), static_cast<std::size_t>(kThreads * 2));
}

TEST(HttpClient, AddressesGoOutEncodedAsBrowsersSendThem) {
  // Two redirects with a Location written as servers really send it (a
  // literal space, raw UTF-8 bytes); anything else echoes what it was asked.
  std::string self;
  LoopbackServer server([&self](const RawRequest& req, Connection& c) {
    if (req.path() == "/go/relative") {
      c.respond(302, {{"Location", "/files/Big Pack.zip"}});
    } else if (req.path() == "/go/absolute") {
      // self is empty when the handler is created and is filled in right after the server has its
      // port, before any request is sent. The handler therefore holds it by reference.
      c.respond(301, {{"Location", self + "/dosyalar/ğüncel paket.zip"}});
    } else {
      c.respond(200, {}, req.target);
    }
  });
  self = server.url();
  HttpClient client(fast_options());
  const std::string base = server.url();
  struct Case {
    std::string url;
    std::string target;  // as the server saw it
  };
  // Spaces and non-ASCII bytes are escaped one byte at a time, so ü (bytes C3 BC) becomes %C3%BC.
  // What is already escaped stays as it is: %20 must not turn into %2520. White space around the
  // address is dropped, and the last two cases put a Location header through the same steps.
  const std::vector<Case> cases = {
      {base + "/packs/My Pack.zip?v=1.0 beta", "/packs/My%20Pack.zip?v=1.0%20beta"},
      {base + "/oyun/Türkçe/şehir.zip", "/oyun/T%C3%BCrk%C3%A7e/%C5%9Fehir.zip"},
      {base + "/packs/My%20Pack.zip", "/packs/My%20Pack.zip"},
      {" " + base + "/packs/a.zip\n", "/packs/a.zip"},
      {base + "/go/relative", "/files/Big%20Pack.zip"},
      {base + "/go/absolute", "/dosyalar/%C4%9F%C3%BCncel%20paket.zip"},
  };
  for (const Case& c : cases) {
    auto resp = client.send(get(c.url));
    ASSERT_TRUE(resp) << c.url << ": " << resp.error().describe();
    EXPECT_EQ(resp->status(), 200) << c.url;
    EXPECT_EQ(resp->read_to_string(1000).value(), c.target) << c.url;
  }
}

TEST(HttpClient, IdleConnectionsAreBoundedOverAllHosts) {
  // Thirty pack hosts, each asked once: at most the pool's limit of
  // connections stays open, the most recently used ones.
  constexpr std::size_t kHosts = 30;
  std::vector<std::unique_ptr<LoopbackServer>> hosts;
  for (std::size_t i = 0; i < kHosts; ++i) {
    hosts.push_back(std::make_unique<LoopbackServer>(
        [](const RawRequest&, Connection& c) { c.respond(200, {}, "pack"); }));
  }
  HttpClientOptions options = fast_options();
  HttpClient client(options);
  const auto fetch = [&](std::size_t i) {
    auto resp = client.send(get(hosts[i]->url() + "/p.zip"));
    // Inside the lambda a failed ASSERT only ends this fetch; the loops go on to the next host.
    ASSERT_TRUE(resp) << resp.error().describe();
    // Reads the body to its end, so that the connection is idle and can be kept for the second
    // round.
    EXPECT_EQ(resp->read_to_string(100).value(), "pack");
  };
  for (std::size_t i = 0; i < kHosts; ++i) fetch(i);
  // Newest first: the kept connections serve again, the others are new.
  for (std::size_t i = kHosts; i-- > 0;) fetch(i);
  std::size_t reused = 0;
  for (const auto& h : hosts) {
    EXPECT_EQ(h->request_count(), 2u);
    // Two requests over a single connection mean that it was kept between the rounds.
    if (h->connection_count() == 1) ++reused;
  }
  EXPECT_EQ(reused, options.max_idle_total);
  for (std::size_t i = 0; i < kHosts; ++i) {
    // Checks which hosts were reused and not just how many: it has to be the last ones of the
    // first round.
    EXPECT_EQ(hosts[i]->connection_count(), i >= kHosts - options.max_idle_total ? 1u : 2u) << i;
  }
}

TEST(HttpClient, ResponseMayOutliveTheClient) {
  LoopbackServer server(
      [](const RawRequest&, Connection& c) { c.respond(200, {}, std::string(100000, 'q')); });
  // Declared outside the block so that it is still there when the client is destroyed at the
  // closing brace; the body is read only after that.
  Response resp;
  {
    HttpClient client(fast_options());
    auto r = client.send(get(server.url() + "/"));
    ASSERT_TRUE(r);
    resp = std::move(*r);
  }
  EXPECT_EQ(resp.read_to_string(200000).value().size(), 100000u);
}

// A telemetry send that the exit flush stopped waiting for may still be
// inside a request while the process exits, so libcrypto must stay usable
// through every exit handler. The probe's handler is registered before the
// first client, so it runs after any handler libcrypto registers then.
TEST(HttpClientProcess, LibcryptoStaysUsableThroughExitHandlers) {
  // This style runs the test binary again for the child, so it starts without the libcrypto state
  // and threads left by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(OPENSSL_init_crypto(0, nullptr) == 1 ? 0 : 3); });
        { HttpClient client; }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace launcher::updater
