// The download protocol and the worker loop against a fault-injecting pack
// server on 127.0.0.1: resume, range answers that do not fit, retries, the
// request limit, cancellation, and the accounting after every scenario.
#include "updater/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pack_server.h"
#include "support/scratch.h"
#include "support/slowdown.h"

namespace launcher::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Fault;

std::string pattern(std::size_t n, std::uint32_t seed) { return test::pattern_bytes(n, seed); }

test::ZipItem zip_item(std::string name, std::string data) {
  test::ZipItem z;
  z.name = std::move(name);
  z.data = std::move(data);
  return z;
}

// Prepares the pack entries and the byte accounting for each scenario. serve() adds an entry,
// leave_part() puts bytes on disk and counts them as already downloaded, and expect_invariants()
// compares the shared counter with the entries once the download has returned. A test that loops
// over cases must clear the entries and zero bytes_done together, or the sum no longer matches.
class DownloadTest : public ::testing::Test, protected test::DownloadRig {
 protected:
  // A pack served at /p/<name> whose list entry announces its size.
  PackEntry& serve(const std::string& name, const std::string& bytes, std::string_view content = "") {
    entries.push_back(std::make_unique<PackEntry>(listed(name, content, "/p/" + name, bytes)));
    PackEntry& e = *entries.back();
    // Adds without resetting, so a loop over cases keeps raising bytes_total; the test that reads
    // this total sets it to 0 before each case.
    counters.bytes_total += static_cast<std::int64_t>(bytes.size());
    return e;
  }
  // A leftover partial file of `n` bytes, counted the way the plan primes it.
  void leave_part(PackEntry& e, std::string_view bytes) {
    fs::create_directories(fs::path(e.part_path).parent_path());
    test::write_file(e.part_path, bytes);
    // Bytes beyond the expected size are not progress: a part of 5700 bytes for a 5000-byte pack
    // counts as 5000.
    const std::uint64_t n = std::min<std::uint64_t>(bytes.size(), e.expected_download);
    e.downloaded += n;
    counters.bytes_done += static_cast<std::int64_t>(n);
  }
  // Gives one element per request, nullopt for a request without a Range header. Comparing the
  // whole vector therefore checks the number of requests as well, and an empty one means that the
  // server was not asked at all.
  std::vector<std::optional<std::string>> ranges_for(const std::string& name) const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : server.requests_for("/p/" + name)) out.push_back(r.header("Range"));
    return out;
  }
  // bytes_done is shared by all packs while downloaded belongs to one entry. Bytes that are thrown
  // away when a pack starts over must be taken off both, and this sum shows when one of them was
  // missed.
  void expect_invariants() const {
    std::uint64_t sum = 0;
    for (const auto& e : entries) sum += e->downloaded.load();
    EXPECT_EQ(counters.bytes_done.load(), static_cast<std::int64_t>(sum));
  }

  // Each entry has its own heap allocation, so the references serve() returns stay valid when the
  // vector grows; tests hold such a reference while adding further packs.
  std::vector<std::unique_ptr<PackEntry>> entries;
};

// The pause is the attempt number times the base, capped at four bases: with the default of 500
// ms, attempt 5 would give 2500 but yields 2000. A base passed by the caller scales the same way.
TEST(RetrySchedule, WaitsGrowByTheBaseAndStopAtFourTimesIt) {
  std::vector<long> waits;
  for (int a = 1; a <= 5; ++a) waits.push_back(retry_pause(a).count());
  EXPECT_EQ(waits, (std::vector<long>{500, 1000, 1500, 2000, 2000}));
  EXPECT_EQ(retry_pause(3, 10ms), 30ms);
}

TEST(ContentRangeReader, ReadsStartAndTotalOnly) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::uint64_t> start, total;
  };
  const std::vector<Case> cases = {
      {"bytes 1000-4999/5000", 1000, 5000},          {"  bytes  0 - 9 / 10 ", 0, 10},
      {"bytes */1000", std::nullopt, 1000},          {"bytes 5-9/*", 5, std::nullopt},
      {"bytes x-9/abc", std::nullopt, std::nullopt}, {"bytes 5-9", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const ContentRange r = read_content_range(c.header);
    EXPECT_EQ(r.start, c.start) << c.header.value_or("(none)");
    EXPECT_EQ(r.total, c.total) << c.header.value_or("(none)");
  }
}

TEST_F(DownloadTest, ProtocolScenarios) {
  const std::string pack = pattern(5000, 1);
  using Ranges = std::vector<std::optional<std::string>>;
  struct Case {
    const char* what;
    std::size_t part;           // bytes of a correct prefix already on disk
    bool list_size;             // the list announces the pack size
    std::vector<Fault> faults;  // one per request, then normal answers
    Ranges ranges;              // Range header of each request
    // A negative value switches the check off, for the oversized answer.
    std::int64_t transferred;   // bytes received over the network
    std::size_t junk = 0;       // bytes after the pack's end in the partial file
  };
  // Bodies that are refused do not count as transferred: after a 206 with the wrong start the
  // total is the 5000 bytes of the second answer alone. The short body counts in full, 2500 and
  // then the 2500 asked for with "bytes=2500-".
  const std::vector<Case> cases = {
      {"fresh download", 0, true, {}, {std::nullopt}, 5000},
      {"resume with 206", 1000, true, {}, {"bytes=1000-"}, 4000},
      {"complete part needs no request", 5000, true, {}, {}, 0},
      {"206 with the wrong start starts over at once",
       1000,
       true,
       {Fault::WrongRange},
       {"bytes=1000-", std::nullopt},
       5000},
      {"200 to a range request rewrites from the start",
       1000,
       true,
       {Fault::IgnoreRange},
       {"bytes=1000-"},
       5000},
      {"416 with a complete part", 5000, false, {}, {"bytes=5000-"}, 0},
      {"short body is resumed with a range",
       0,
       true,
       {Fault::ShortBody},
       {std::nullopt, "bytes=2500-"},
       5000},
      {"one 503 is retried", 0, true, {Fault::Status503}, {std::nullopt, std::nullopt}, 5000},
      {"no Content-Length accepts what arrives", 0, false, {Fault::NoLength}, {std::nullopt}, 5000},
      {"a body longer than the announced range is cut off",
       1000,
       true,
       {Fault::Oversize},
       {"bytes=1000-"},
       -1},
      {"a part longer than the pack starts over", 5000, true, {}, {std::nullopt}, 5000, 700},
      {"416 whose total is not the part's length starts over",
       3000,
       true,
       {Fault::Unsatisfiable},
       {"bytes=3000-", std::nullopt},
       5000},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These two go back to 0 with the entries: the sum of the entries must equal bytes_done, and
    // the expected transfer figures are for one case alone.
    counters.bytes_done = 0;
    counters.bytes_transferred = 0;
    entries.clear();
    const std::string name = "case" + std::to_string(i++);
    PackEntry& e = serve(name, pack);
    // Without a listed size a complete part cannot be recognised from the disk, so the client has
    // to ask: 5000 bytes on disk lead to "bytes=5000-" and a 416, where a listed size needs no
    // request.
    if (!c.list_size) e.pack_size = 0;
    // With 700 bytes of junk the file is 5700 bytes long, more than the pack, so no resume point
    // can be trusted and the request carries no Range.
    if (c.part > 0) leave_part(e, pack.substr(0, c.part) + std::string(c.junk, 'J'));
    server.script("/p/" + name, c.faults);

    auto r = download_pack(ctx, e);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(test::read_file(e.part_path), pack);
    EXPECT_EQ(ranges_for(name), c.ranges);
    for (const auto& req : server.requests_for("/p/" + name)) {
      EXPECT_EQ(req.header("User-Agent"), "Tavrik-Client-Updater/2.0");
    }
    if (c.transferred >= 0) {
      EXPECT_EQ(counters.bytes_transferred.load(), c.transferred);
    }
    EXPECT_EQ(e.downloaded.load(), 5000u);
    // An entry whose list size was set to 0 learns it from the server, even from a 416 answer.
    // Just the answer without a length leaves it at 0.
    const bool announced = c.faults.empty() || c.faults[0] != Fault::NoLength;
    EXPECT_EQ(e.pack_size, announced ? 5000u : 0u);
    expect_invariants();
  }
}

// Two limits end a download here: two 503 answers in a row without progress, and six requests in
// total. A 404 ends it at the first answer, and a wrong range uses up the six requests but counts
// as a permanent failure, not a lost connection.
TEST_F(DownloadTest, FailureScenarios) {
  const std::string pack = pattern(4000, 2);
  struct Case {
    const char* what;
    Fault fault;  // every request
    std::size_t requests;
    bool transient;
    // Left empty where the text is not checked.
    std::string message;
    std::int64_t transferred;  // bytes received over the network
  };
  const std::vector<Case> cases = {
      {"404 fails at once", Fault::Status404, 1, false, "HTTP 404", 0},
      {"503 twice without progress is a lost connection", Fault::Status503, 2, true, "HTTP 503", 0},
      {"unexpected ranges six times", Fault::WrongRange, 6, false,
       "bad2 indirilemedi (sunucu beklenmeyen aralık döndürdü)", 0},
      // Each answer brings half of what is left: 2000 + 1000 + 500 + 250 + 125 + 62.
      {"short bodies that keep progressing use all six requests", Fault::ShortBody, 6, true, "", 3937},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    entries.clear();
    counters.bytes_done = 0;
    // The third case expects "bad2" in its message, which comes from this counter, so inserting or
    // moving a case means changing that text too.
    const std::string name = "bad" + std::to_string(i++);
    PackEntry& e = serve(name, pack);
    server.always("/p/" + name, c.fault);
    // bytes_transferred is not reset between these cases, so each one is measured as a difference
    // from here.
    const std::int64_t before = counters.bytes_transferred.load();
    auto r = download_pack(ctx, e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().is_transient(), c.transient);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    // The code text is checked for the 503 case alone; the short bodies are transient as well but
    // end for another reason.
    if (const Transient* t = r.error().transient(); t != nullptr && c.fault == Fault::Status503) {
      EXPECT_EQ(t->code, "HttpRequestException(HttpStatus 503)");
    }
    EXPECT_EQ(server.requests_for("/p/" + name).size(), c.requests);
    EXPECT_EQ(counters.bytes_transferred.load() - before, c.transferred);
    expect_invariants();
  }
}

// The answers 429 and 408 are not held to the limit of two attempts without progress that ends a
// 503: three 408 answers still lead to the pack on the fourth request. The limit of six requests
// holds for them all the same.
TEST_F(DownloadTest, ServersThatAskForPatienceAreRetriedAsTheyAsk) {
  const std::string pack = pattern(3000, 7);
  // An HTTP date is in GMT and has whole seconds, so the fraction of the current second is lost;
  // that is why a date 3 s ahead is checked with a lower bound of just 1500 ms.
  const auto http_date_in = [](std::chrono::seconds s) {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + s);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  };
  // The zero Content-Length tells the client where the answer ends, so it need not wait for the
  // connection to close.
  const auto answer = [](int status, const std::string& retry_after = "") {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + test::status_reason(status) + "\r\n";
    if (!retry_after.empty()) head += "Retry-After: " + retry_after + "\r\n";
    return head + "Content-Length: 0\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::vector<std::string> answers;  // raw answers to the first requests; the pack after them
    std::chrono::milliseconds longest_wait;
    bool succeeds;
    std::size_t requests;
    std::chrono::milliseconds at_least;  // the waits the server asked for
  };
  const std::vector<Case> cases = {
      // First, while the date (whole seconds) is still more than 2 s ahead.
      {"429 with Retry-After as a date", {answer(429, http_date_in(3s))}, 10s, true, 2, 1500ms},
      {"429 with Retry-After in seconds", {answer(429, "1")}, 10s, true, 2, 950ms},
      {"408 three times without progress", {answer(408), answer(408), answer(408)}, 10s, true, 4, 0ms},
      {"a long Retry-After is cut to the longest wait", {answer(429, "3600")}, 300ms, true, 2, 300ms},
      {"429 on every request uses up all six", std::vector<std::string>(6, answer(429, "0")), 10s, false, 6,
       0ms},
      {"503 with Retry-After still ends after two without progress",
       {answer(503, "0"), answer(503, "0")},
       10s,
       false,
       2,
       0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<std::size_t> seen{0};
    test::LoopbackServer paced([&](const test::RawRequest&, test::Connection& conn) {
      // The atomic post-increment gives each request its own index: requests 0, 1 and so on take
      // the scripted answers, and the first one past the list gets the pack.
      const std::size_t i = seen++;
      if (i < c.answers.size()) {
        conn.write(c.answers[i]);
      } else {
        conn.respond(200, {}, pack);
      }
    });
    counters.bytes_done = 0;
    entries.clear();
    const std::string name = "paced" + std::to_string(&c - cases.data());
    PackEntry& e = serve(name, pack);
    // The entry was made for the fixture's server; its address is replaced so that the requests
    // reach the server of this case.
    e.url = paced.url() + "/p/" + name;
    // The client's own pauses are a few milliseconds, so a wait near a second can come only from
    // Retry-After.
    DownloadTimings timings{5ms, RetryPolicy{3, 1ms}};
    timings.longest_retry_after = c.longest_wait;
    DownloadContext paced_ctx{client, game, game / "_update", counters, sink, cancel, 1, timings};

    const auto t0 = std::chrono::steady_clock::now();
    auto r = download_pack(paced_ctx, e);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(paced.request_count(), c.requests);
    EXPECT_GE(took, c.at_least);
    // The upper bound is what proves the cut: a wait of 3600 s, shortened to 300 ms, must be over
    // within 5.3 s.
    EXPECT_LT(took, c.at_least + 5s);
    ASSERT_EQ(r.has_value(), c.succeeds) << (r ? "" : r.error().message());
    if (c.succeeds) {
      EXPECT_EQ(test::read_file(e.part_path), pack);
    } else {
      // A server that keeps asking for patience counts as a lost connection, not as a fault of
      // this pack.
      EXPECT_TRUE(r.error().is_transient());
    }
    expect_invariants();
  }
}

TEST_F(DownloadTest, WithoutAContentLengthWhateverArrivesIsKept) {
  struct Case {
    const char* what;
    std::size_t sent;
    std::uint64_t listed;
  };
  // The list's pack size is only a guide when the server names no length.
  const std::vector<Case> cases = {
      {"list a little low", 5100, 5000},
      {"list a little high", 4900, 5000},
      {"list gives no size", 5000, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    counters.bytes_done = 0;
    entries.clear();
    const std::string name = "nolen" + std::to_string(i++);
    const std::string body = pattern(c.sent, 8);
    PackEntry& e = serve(name, body);
    // Both fields take the list's figure, so nothing in the entry gives away the real length. With
    // 5100 bytes sent and 5000 listed, downloaded must end at 5100, above what was expected.
    e.pack_size = c.listed;
    e.expected_download = c.listed;
    server.always("/p/" + name, Fault::NoLength);
    auto r = download_pack(ctx, e);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(test::read_file(e.part_path), body);
    EXPECT_EQ(e.downloaded.load(), c.sent);
    expect_invariants();
  }
}

TEST_F(DownloadTest, AnEndlessBodyStopsAtTheBound) {
  test::LoopbackServer endless([](const test::RawRequest&, test::Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    const std::string chunk(64 * 1024, 'e');
    // Ends when the client hangs up and the write fails, or when the server is being shut down;
    // without the second condition the test could hang if the client kept reading.
    while (!c.stopping() && c.write(chunk)) {
    }
    c.close_now();
  });
  // These 1000 bytes are never sent; they just give the list entry the size from which the bound
  // is worked out.
  PackEntry& e = serve("endless", pattern(1000, 9));
  e.url = endless.url() + "/p/endless";
  auto r = download_pack(ctx, e);
  // The length is left to extraction to judge; the disk holds the bound.
  ASSERT_TRUE(r) << r.error().message();
  // A small pack gets its size plus a fixed floor, a large one four times its size. Four times
  // UINT64_MAX / 2 does not fit in 64 bits, so the bound stops at UINT64_MAX instead of wrapping
  // to a small number.
  EXPECT_EQ(unannounced_body_bound(1000), 1000u + kUnannouncedBodyFloor);
  EXPECT_EQ(unannounced_body_bound(10'000'000), 40'000'000u);
  EXPECT_EQ(unannounced_body_bound(UINT64_MAX / 2), UINT64_MAX);
  // The file must end exactly at the bound, even where that falls inside a received chunk.
  EXPECT_EQ(fs::file_size(e.part_path), unannounced_body_bound(1000));
  expect_invariants();
}

// bytes_total is a signed 64-bit counter while lengths on the wire may be larger. 2^63 is one more
// than INT64_MAX, so adding it must stop at the maximum rather than turn negative.
TEST_F(DownloadTest, HostileLengthsSaturateTheTotal) {
  const std::string body = pattern(2000, 10);
  struct Case {
    const char* what;
    std::size_t part;    // bytes already on disk (a resume)
    std::string head;    // answer head; the body follows, then the connection closes
    std::int64_t total;  // bytes_total afterwards
  };
  const std::vector<Case> cases = {
      {"Content-Length of 2^63", 0, "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n", INT64_MAX},
      {"Content-Length of 2^64 - 1", 0, "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n",
       INT64_MAX},
      {"Content-Range total of 2^64 - 1", 1000,
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-1999/18446744073709551615\r\n", INT64_MAX},
      // Beyond 64 bits the length is unreadable: no length, the total stays.
      {"Content-Length beyond 64 bits", 0, "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n",
       2000},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sends what is left after the part and closes, far short of the length the head promises in
    // the first three cases.
    test::LoopbackServer hostile([&](const test::RawRequest&, test::Connection& conn) {
      conn.write(c.head + "Connection: close\r\n\r\n" + body.substr(c.part));
      conn.close_now();
    });
    // serve() then brings the total to 2000, the body's size, which is also the figure expected
    // when the server's length cannot be read.
    counters.bytes_total = 0;
    counters.bytes_done = 0;
    entries.clear();
    const std::string name = "huge" + std::to_string(i++);
    PackEntry& e = serve(name, body);
    e.url = hostile.url() + "/p/" + name;
    e.pack_size = 0;  // the list names no size, so the server's length is taken
    if (c.part > 0) leave_part(e, std::string_view(body).substr(0, c.part));
    (void)download_pack(ctx, e);
    // The result of the download is ignored, since the promised bytes do not come; what matters is
    // that the counters stay consistent whatever it was.
    EXPECT_EQ(counters.bytes_total.load(), c.total);
    expect_invariants();
  }
}

TEST_F(DownloadTest, CancelDuringARetryWaitEndsWithinFiftyMilliseconds) {
  // The first pause is 500 ms and the cancel comes about 100 ms after the first request, so it
  // falls well inside the wait.
  DownloadContext slow{
      client, game, game / "_update", counters, sink, cancel, 1, DownloadTimings{500ms, RetryPolicy{3, 1ms}}};
  PackEntry& e = serve("slow", pattern(100, 3));
  server.always("/p/slow", Fault::Status503);
  // Written by the canceller thread and read after join(), which orders the two accesses, so no
  // lock is needed.
  std::optional<std::chrono::steady_clock::time_point> cancelled_at;
  std::thread canceller([&] {
    while (server.request_count() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    cancelled_at = std::chrono::steady_clock::now();
    cancel = true;
  });
  auto r = download_pack(slow, e);
  // Taken before join(), so the time the other thread needs to finish is not charged to the
  // download.
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_LT(ended - *cancelled_at, test::slow_bound(120ms));  // one 50 ms slice plus scheduling
  // The cancelled wait must not be followed by the retry it was waiting for.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(DownloadTest, CancelDuringABodyKeepsThePartialFile) {
  const std::string pack = pattern(600'000, 4);
  PackEntry& e = serve("stall", pack);
  // The stall applies to the first request. The server has then sent half of the pack, 300,000 of
  // 600,000 bytes, and the client is waiting for more.
  server.script("/p/stall", {Fault::Stall});
  std::thread canceller([&] {
    while (server.stalled().load() == 0) std::this_thread::sleep_for(1ms);
    // Leaves the client time to receive and write what was sent before the cancel arrives.
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  auto r = download_pack(ctx, e);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  // The half the server sent before it stalled is on disk, all of it.
  ASSERT_TRUE(fs::is_regular_file(e.part_path));
  const std::string part = test::read_file(e.part_path);
  EXPECT_EQ(part.size(), pack.size() / 2);
  // Compared as a bool so that a mismatch does not print two strings of 300,000 bytes.
  EXPECT_TRUE(part == pack.substr(0, pack.size() / 2));
  EXPECT_EQ(e.downloaded.load(), part.size());
  EXPECT_EQ(counters.bytes_transferred.load(), static_cast<std::int64_t>(pack.size() / 2));
  expect_invariants();
}

TEST_F(DownloadTest, ASymbolicLinkAtThePartPathIsNeverWrittenThrough) {
  const std::string pack = pattern(3000, 5);
  // What the link points at: a file of someone else's, and one that looks
  // like the start of this very pack (a resume would append to it).
  const std::vector<std::string> targets = {"not the launcher's", pack.substr(0, 1000)};
  int i = 0;
  for (const std::string& content : targets) {
    SCOPED_TRACE(content.size());
    entries.clear();
    counters.bytes_done = 0;
    const fs::path outside = dir.path() / ("outside" + std::to_string(i) + ".bin");
    test::write_file(outside, content);
    PackEntry& e = serve("linked" + std::to_string(i++), pack);
    fs::create_directories(fs::path(e.part_path).parent_path());
    // The link must exist before the call, at the very path where the download would otherwise
    // create or resume its part file.
    fs::create_symlink(outside, e.part_path);
    auto r = download_pack(ctx, e);
    // The part file is opened without following links: the pack fails
    // rather than write where the link points.
    EXPECT_EQ(test::read_file(outside), content);
    ASSERT_FALSE(r);
    // Trying again would meet the same link, so the failure is permanent and concerns this pack
    // alone.
    EXPECT_FALSE(r.error().is_transient());
    // The link itself is also left in place, neither deleted nor replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(e.part_path));
  }
}

class WorkerTest : public DownloadTest {
 protected:
  // The pointers are borrowed: entries keeps ownership and must not be cleared or changed while
  // the pool runs.
  std::vector<PackEntry*> queue() {
    std::vector<PackEntry*> q;
    for (auto& e : entries) q.push_back(e.get());
    return q;
  }
  // The first dereference goes through the lock guard and the second reaches the list. Returning a
  // copy lets the lock go at once, so the caller compares without holding it.
  std::vector<std::string> failures() {
    auto f = ctx.failures.lock();
    return **f;
  }
  // The order is that in which the workers finished, so a test with several packs sorts the names
  // before comparing.
  std::vector<std::string> staged_names() {
    std::vector<std::string> out;
    auto q = ctx.commit_queue.lock();
    for (const StagedPack& p : **q) out.push_back(p.name);
    return out;
  }
};

TEST_F(WorkerTest, A404FailsOnePackWhileTheOthersAreStaged) {
  for (const std::string name : {"a.bin", "b.bin", "c.bin"}) {
    // The first letter seeds the pattern, so the three packs differ and a mix-up between workers
    // would show.
    const std::string content = pattern(1000, static_cast<std::uint32_t>(name[0]));
    serve(name, test::make_zip({zip_item(name, content)}), content);
  }
  server.always("/p/b.bin", Fault::Status404);
  ctx.pack_count = 3;
  run_download_pool(queue(), 6, ctx);

  EXPECT_EQ(failures(), (std::vector<std::string>{"b.bin: HTTP 404"}));
  auto staged = staged_names();
  std::sort(staged.begin(), staged.end());
  EXPECT_EQ(staged, (std::vector<std::string>{"a.bin", "c.bin"}));
  EXPECT_EQ(counters.packs_done.load(), 2);
  const auto errors = sink.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, "DOWNLOAD_FAILED_b.bin");
  EXPECT_EQ(errors[0].detail, "HTTP 404");
  // A permanent failure concerns one pack; the stop request is kept for a lost connection.
  EXPECT_FALSE(ctx.cancel.stop_requested());
  expect_invariants();
}

TEST_F(WorkerTest, AChecksumMismatchGetsExactlyOneFreshDownload) {
  const std::string content = pattern(2000, 5);
  PackEntry& e = serve("m.bin", test::make_zip({zip_item("m.bin", content)}), content);
  // Inverts the low byte of the listed checksum, so the served file cannot match it however often
  // it is downloaded.
  e.crc32 = *e.crc32 ^ 0xffu;
  counters.unpack_total = 2000;
  run_download_pool(queue(), 6, ctx);

  EXPECT_EQ(server.requests_for("/p/m.bin").size(), 2u);
  // The name appears twice because the pool puts the pack's name before an error text that itself
  // starts with the file's name.
  EXPECT_EQ(failures(),
            (std::vector<std::string>{"m.bin: m.bin: indirilen dosya listedeki sürümle uyuşmuyor"}));
  const auto errors = sink.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, "DOWNLOAD_FAILED_m.bin");
  // Neither of the two extractions may leave its 2000 bytes counted, or the unpacking progress
  // would pass its total.
  EXPECT_EQ(counters.unpack_done.load(), 0);
  EXPECT_EQ(counters.packs_done.load(), 0);
  expect_invariants();
}

TEST_F(WorkerTest, ADamagedPartIsReplacedByOneFreshDownload) {
  const std::string content = pattern(3000, 6);
  const std::string zip = test::make_zip({zip_item("d.bin", content)});
  PackEntry& e = serve("d.bin", zip, content);
  std::string damaged = zip;
  // One flipped bit and a lost tail of 30 bytes, filled up with zeros below, keep the length equal
  // to the pack's, so the damage cannot be seen from the size.
  damaged[10] = static_cast<char>(damaged[10] ^ 1);
  damaged.resize(zip.size() - 30);                 // no central directory: not an archive
  leave_part(e, damaged + std::string(30, '\0'));  // complete length: no request before extraction
  run_download_pool(queue(), 6, ctx);

  EXPECT_TRUE(failures().empty());
  EXPECT_EQ(staged_names(), (std::vector<std::string>{"d.bin"}));
  // A single request without a Range: the damaged bytes are dropped, not resumed.
  EXPECT_EQ(ranges_for("d.bin"), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(test::read_file(join_path(e.pack_dir, "d.bin")), content);
  // leave_part() had already counted the full length. That count has to be taken back before the
  // second download, or the total would be twice the archive's size.
  EXPECT_EQ(counters.bytes_done.load(), static_cast<std::int64_t>(zip.size()));
  expect_invariants();
}

TEST_F(WorkerTest, APackSizeALittleOffInTheListStagesWithoutAContentLength) {
  // A chunked or closed-at-the-end answer: the list's size is no limit, the
  // archive itself is checked by extraction.
  const std::string content = pattern(4000, 11);
  const std::string zip = test::make_zip({zip_item("off.bin", content)});
  PackEntry& low = serve("off.bin", zip, content);
  low.pack_size = zip.size() - 7;
  server.always("/p/off.bin", Fault::NoLength);
  run_download_pool(queue(), 6, ctx);

  EXPECT_TRUE(failures().empty());
  EXPECT_EQ(staged_names(), (std::vector<std::string>{"off.bin"}));
  EXPECT_EQ(test::read_file(join_path(low.pack_dir, "off.bin")), content);
  // One request is enough: the 7 bytes beyond the listed size are neither cut off nor taken for
  // damage that needs a fresh download.
  EXPECT_EQ(server.requests_for("/p/off.bin").size(), 1u);
  expect_invariants();
}

TEST_F(WorkerTest, ACdnThatLimitsParallelRequestsGetsEveryPackInTheEnd) {
  // At most two requests at a time; the others are told 429, as a CDN's
  // rate limit does, while six workers ask at once.
  std::map<std::string, std::string> zips;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "cdn" + std::to_string(i) + ".bin";
    const std::string content = pattern(500, static_cast<std::uint32_t>(i));
    zips["/p/" + name] = test::make_zip({zip_item(name, content)});
    serve(name, zips["/p/" + name], content);
  }
  std::atomic<int> in_flight{0};
  std::atomic<int> refused{0};
  test::LoopbackServer cdn([&](const test::RawRequest& req, test::Connection& c) {
    // Counting and testing in one atomic step keeps two requests from both taking the last place.
    // A refused request gives its own count back at once.
    if (++in_flight > 2) {
      --in_flight;
      ++refused;
      c.respond(429, {{"Retry-After", "0"}});
      return;
    }
    // Holds the place long enough for the requests of the six workers to overlap.
    c.sleep_for(20ms);
    // The place is freed before the answer goes out, so a worker that asks for its next pack right
    // away is not refused because of its own finished request.
    --in_flight;
    c.respond(200, {}, zips.at(req.path()));
  });
  for (auto& e : entries) e->url = cdn.url() + "/p/" + e->name;
  DownloadContext paced{
      client, game, game / "_update", counters, sink, cancel, 10, DownloadTimings{50ms, RetryPolicy{3, 1ms}}};
  run_download_pool(queue(), 6, paced);

  // Shows that the limit was really met; without a refusal the rest of the test would prove
  // nothing.
  EXPECT_GT(refused.load(), 0);
  auto failed = paced.failures.lock();
  EXPECT_TRUE((*failed)->empty());
  EXPECT_FALSE(paced.cancel.stop_requested());  // no lost connection either
  EXPECT_EQ(counters.packs_done.load(), 10);
  expect_invariants();
}

TEST_F(WorkerTest, ALostConnectionStopsEveryWorkerAndKeepsTheFirstFailure) {
  for (int i = 0; i < 4; ++i) {
    const std::string name = test::numbered("p", i);
    serve(name, test::make_zip({zip_item(name, "x")}), "x");
  }
  server.always("/p/p0", Fault::Status503);
  run_download_pool(queue(), 1, ctx);  // one worker: nothing after p0 starts

  EXPECT_TRUE(ctx.cancel.stop_requested());
  auto loss = ctx.connection_loss.lock();
  ASSERT_TRUE(**loss);
  EXPECT_EQ((**loss)->name, "p0");
  EXPECT_EQ((**loss)->url, entries[0]->url);
  EXPECT_EQ((**loss)->error.message(), "HTTP 503");
  // Both requests are the two attempts for p0; the other three packs were queued but not asked for
  // once the stop was set.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(sink.errors().empty());  // a lost connection is not a pack failure
}

TEST_F(WorkerTest, AStagedPackIsReusedWithoutARequestOrRedoneWhenIncomplete) {
  const std::string content = "staged content";
  PackEntry& good = serve("good.bin", test::make_zip({zip_item("good.bin", content)}), content);
  PackEntry& stale = serve("stale.bin", test::make_zip({zip_item("stale.bin", content)}), content);
  for (PackEntry* e : {&good, &stale}) {
    test::write_file(join_path(e->pack_dir, e->name), content);
    test::write_file(join_path(e->pack_dir, ".complete"),
                     e->name + "\t" + std::to_string(content.size()) + "\r\nmore.txt\t1\r\n");
    // Both packs start out counted as fully downloaded and unpacked. For the good one that stands;
    // for the stale one the pool must take it back before doing the work again.
    e->staged_complete = true;
    e->downloaded = e->expected_download;
    e->extracted = content.size();
    counters.bytes_done += static_cast<std::int64_t>(e->expected_download);
    counters.unpack_done += static_cast<std::int64_t>(content.size());
  }
  test::write_file(join_path(good.pack_dir, "more.txt"), "m");  // stale's marker lists a file that is gone
  test::write_file(good.part_path, "left behind by a run stopped after the marker");
  ctx.pack_count = 2;
  run_download_pool(queue(), 6, ctx);

  EXPECT_TRUE(server.requests_for("/p/good.bin").empty());
  EXPECT_FALSE(fs::exists(good.part_path));
  EXPECT_EQ(server.requests_for("/p/stale.bin").size(), 1u);
  auto staged = staged_names();
  std::sort(staged.begin(), staged.end());
  EXPECT_EQ(staged, (std::vector<std::string>{"good.bin", "stale.bin"}));
  // The marker is written anew from what was extracted, so the line for more.txt is gone.
  EXPECT_EQ(test::read_file(join_path(stale.pack_dir, ".complete")),
            "stale.bin\t" + std::to_string(content.size()) + "\r\n");
  // The content has 14 bytes, so 28 in all. Had the stale pack's first count not been taken back,
  // the result would be 42.
  EXPECT_EQ(counters.unpack_done.load(), static_cast<std::int64_t>(2 * content.size()));
  EXPECT_EQ(counters.packs_done.load(), 2);
  expect_invariants();
}

}  // namespace
}  // namespace launcher::updater
