/*
 * Checks how the file list is parsed, which names and labels are derived from it, and how it is
 * fetched over HTTP. Table-driven tests pass JSON texts to parse_file_list and tell a list that is
 * refused as a whole from single items that are dropped. Further tests fix the staging stem,
 * version label, checksum and file name rules on which the entries rest. For the fetch, a loopback
 * server plays the API while the tests count its requests and measure the pauses between them.
 * Errors are told apart as transient, permanent or timed out.
 */
#include "updater/file_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "shell/config/build_config.h"
#include "support/loopback_server.h"

namespace launcher::updater {
namespace {

using namespace std::chrono_literals;

// Pastes raw JSON fragments together without checking them, so a case can put a wrong value
// exactly where it wants one. The default zip part has a url because an item without one would be
// dropped.
std::string item(const std::string& original, const std::string& zip = R"({"url": "https://cdn/p.zip"})") {
  return R"({"zip_file": )" + zip + R"(, "original_file": )" + original + "}";
}
std::string list_of(const std::string& items) { return R"({"zip_files": [)" + items + "]}"; }
const std::string kGoodOriginal = R"({"name": "a.txt", "size": 4, "last_modified": 5})";

TEST(ParseFileList, AcceptsOrRejectsTheWholeList) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  };
  // The final brace closes the object that the case text opens, so the brackets balance and the
  // depth alone decides: 500 levels are accepted, 100,000 are a parse failure and must not exhaust
  // the stack.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']') + "}";
  const std::string nested = std::string(500, '[') + std::string(500, ']') + "}";
  // A few rows rest on fine points. Sizes must be written as plain integers, so 1e3 fails although
  // it equals 1000. Duplicate keys fail even inside values the parser does not use. The texts with
  // a NUL byte give their length of 4 explicitly; built from the literal alone they would end at
  // the NUL and be the valid "{}".
  const Case cases[] = {
      {"null list", R"({"zip_files": null})", true},
      {"no list", "{}", true},
      {"white space after the value", "{} \r\n\t ", true},
      {"duplicate top-level key", R"({"zip_files": [], "zip_files": []})", false},
      {"duplicate key in an item", list_of(item(kGoodOriginal) + ",{\"zip_file\": null, \"zip_file\": null}"),
       false},
      {"duplicate key in an unknown object", R"({"extra": {"a": 1, "a": 2}, "zip_files": []})", false},
      {"duplicate key deep inside an unknown array", R"({"extra": [[{"b": {"c": 1, "c": 1}}]]})", false},
      {"unknown keys at every level",
       R"({"v": 3, "zip_files": [{"x": [1, {"y": null}], "zip_file": {"url": "u", "q": 1.5, "delta":
          {"mode": "m", "data_offset": 7, "z": -1}}, "original_file": {"name": "n", "size": 1,
          "last_modified": 0, "w": "x"}}]})",
       true},
      {"missing last_modified", list_of(item(R"({"name": "a", "size": 4})")), false},
      {"missing size", list_of(item(R"({"name": "a", "last_modified": 4})")), false},
      {"null last_modified", list_of(item(R"({"name": "a", "size": 4, "last_modified": null})")), false},
      {"negative size", list_of(item(R"({"name": "a", "size": -1, "last_modified": 4})")), false},
      {"fractional size", list_of(item(R"({"name": "a", "size": 1.5, "last_modified": 4})")), false},
      {"size with exponent", list_of(item(R"({"name": "a", "size": 1e3, "last_modified": 4})")), false},
      {"largest integer", list_of(item(R"({"name": "a", "size": 18446744073709551615, "last_modified": 4})")),
       true},
      {"integer above 2^64-1",
       list_of(item(R"({"name": "a", "size": 18446744073709551616, "last_modified": 4})")), false},
      {"huge number",
       list_of(item(R"({"name": "a", "size": 1)" + std::string(400, '0') + R"(, "last_modified": 4})")),
       false},
      {"fractional pack size", list_of(item(kGoodOriginal, R"({"url": "u", "size": 2.0})")), false},
      {"negative delta offset", list_of(item(kGoodOriginal, R"({"url": "u", "delta": {"data_offset": -3}})")),
       false},
      {"name of wrong type", list_of(item(R"({"name": 7, "size": 4, "last_modified": 4})")), false},
      {"crc32 of wrong type", list_of(item(R"({"name": "a", "crc32": 12, "size": 4, "last_modified": 4})")),
       false},
      {"url of wrong type", list_of(item(kGoodOriginal, R"({"url": true})")), false},
      {"list of wrong type", R"({"zip_files": {}})", false},
      {"null item", list_of("null"), false},
      {"item of wrong type", list_of("[]"), false},
      {"top-level array", "[]", false},
      {"top-level null", "null", false},
      {"trailing garbage", "{} x", false},
      {"two values", "{}{}", false},
      {"empty text", "", false},
      {"invalid UTF-8 in a string",
       list_of(item(R"({"name": "a)" + std::string("\xff") + R"(", "size": 4, "last_modified": 4})")), false},
      {"NUL byte after the value", std::string("{}\0x", 4), false},
      {"NUL byte alone after the value", std::string("{} \0", 4), false},
      {"byte-order mark before the value", "\xEF\xBB\xBF{}", true},
      {"escaped surrogate pair", R"({"x": "\uD83D\uDE00", "zip_files": []})", true},
      {"escaped low surrogate alone", R"({"x": "\uDC00"})", false},
      {"escaped low surrogate alone in a key", R"({"\uDFFF": 1})", false},
      {"escaped high surrogate alone", R"({"x": "\uD800"})", false},
      {"number beyond the double range in an unknown key", R"({"x": 1e400})", false},
      {"nesting in an unknown value", R"({"extra": )" + nested, true},
      {"absurdly deep nesting", R"({"extra": )" + deep, false},
      {"unclosed deep nesting", R"({"extra": )" + std::string(100'000, '['), false},
  };
  for (const Case& c : cases) {
    FileListResult r = parse_file_list(c.text);
    EXPECT_EQ(r.has_value(), c.valid) << c.what;
    if (!r) {
      // A refused text is permanent, since parsing the same text again gives the same result, and
      // it must bring a message to show.
      EXPECT_TRUE(r.error().is_permanent()) << c.what;
      EXPECT_FALSE(r.error().message().empty()) << c.what;
    }
  }
}

TEST(ParseFileList, DropsUnusableItemsAndKeepsOrder) {
  // Eight items go in and three come out. Dropped are those without a zip part, without an
  // original file, without a name, and with a missing or empty url. A missing name drops the item,
  // but an empty one keeps it.
  const std::string text =
      list_of(item(R"({"name": "first", "size": 1, "last_modified": 0})") + "," +
              R"({"original_file": {"name": "no zip", "size": 1, "last_modified": 0}},)" +
              R"({"zip_file": {"url": "u"}},)" + item(R"({"size": 1, "last_modified": 0})") + "," +
              item(R"({"name": "no url", "size": 1, "last_modified": 0})", R"({"size": 3})") + "," +
              item(R"({"name": "empty url", "size": 1, "last_modified": 0})", R"({"url": ""})") + "," +
              item(R"({"name": "", "size": 1, "last_modified": 0})") + "," +
              item(R"({"name": "../last", "size": 1, "last_modified": 0})"));
  FileListResult r = parse_file_list(text);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  for (const PackEntry& e : *r) names.push_back(e.name);
  // Empty and unsafe names stay: the plan rejects and reports them.
  EXPECT_EQ(names, (std::vector<std::string>{"first", "", "../last"}));
}

TEST(ParseFileList, BuildsEntries) {
  const std::string text = list_of(
      item(R"({"name": "a/b:c*d", "size": 10, "crc32": " 0A1B2C3D ", "last_modified": 1700000000})",
           R"({"url": "https://cdn.example/p.zip", "size": 77, "version": " 1.0 "})") +
      "," +
      item(R"({"name": "x.bin", "size": 4096, "crc32": "abc", "last_modified": 1700000000})",
           R"({"url": "https://cdn.example/q.zip?x=1", "version": "   "})") +
      "," + item(R"({"name": "y", "size": 1, "crc32": "0x12", "last_modified": 2})", R"({"url": "u"})"));
  FileListResult r = parse_file_list(text);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  const PackEntry& a = (*r)[0];
  EXPECT_EQ(a.name, "a/b:c*d");
  // The stem is the name with unusable characters replaced, a dot, and the version with its outer
  // spaces removed: "a/b:c*d" and " 1.0 " give "a_b_c_d.1.0".
  EXPECT_EQ(a.stem, "a_b_c_d.1.0");
  EXPECT_EQ(a.url, "https://cdn.example/p.zip?v=1.0");
  EXPECT_EQ(a.crc32, 0x0A1B2C3Du);
  EXPECT_EQ(a.file_size, 10u);
  EXPECT_EQ(a.pack_size, 77u);
  EXPECT_EQ(a.last_modified, 1700000000u);

  const PackEntry& b = (*r)[1];
  // A blank version counts as none, so a label is made from checksum, size and time in
  // hexadecimal: 4096 is 1000 and 1700000000 is 6553f100.
  EXPECT_EQ(b.stem, "x.bin.00000abc-1000-6553f100");
  // The url already has a query, so the version is added with an ampersand instead of a question
  // mark.
  EXPECT_EQ(b.url, "https://cdn.example/q.zip?x=1&v=00000abc-1000-6553f100");
  EXPECT_EQ(b.pack_size, 0u);

  const PackEntry& c = (*r)[2];
  // An unreadable checksum text does not refuse the list, unlike a checksum of the wrong JSON
  // type; the entry just has no checksum, and its label shows zeros in that place.
  EXPECT_EQ(c.crc32, std::nullopt);
  EXPECT_EQ(c.stem, "y.00000000-1-2");
}

TEST(StagingStem, LongStemsAreShortenedStablyAndStayApart) {
  // At 241 bytes this prefix fills almost the whole stem. Cutting alone would leave the first
  // three cases alike, so the shortened form must also depend on what was cut off.
  const std::string deep = std::string(240, 'a') + "/";
  struct Case {
    const char* what;
    std::string name;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"deep path", deep + "file.bin", "1.0"},
      {"same prefix, other file", deep + "other.bin", "1.0"},
      {"same file, other version", deep + "file.bin", "1.1"},
      {"multi-byte letters at the cut", std::string(300, 'x') + std::string(40, 'y') + "ş", "1"},
      {"two-byte letters only",
       [] {
         std::string s;
         for (int i = 0; i < 150; ++i) s += "ğ";
         return s;
       }(),
       "2"},
  };
  std::set<std::string> stems;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stem = staging_stem(c.name, c.version);
    EXPECT_LE(stem.size(), kMaxStemBytes);
    // The stem gets further endings on disk, and 255 bytes is the usual limit for one file name.
    // The suffixes take 9 and 3 bytes, so the stem may have at most 243.
    EXPECT_LE(stem.size() + std::string_view(".zip.part").size() + std::string_view("~99").size(), 255u);
    // The cut counts bytes, while the letters in the last two cases take two each; splitting one
    // would leave invalid text.
    EXPECT_TRUE(platform::is_valid_utf8(stem));
    EXPECT_EQ(stem, staging_stem(c.name, c.version));  // the same at every run
    EXPECT_EQ(stem.find('/'), std::string::npos);
    stems.insert(stem);
  }
  // A set drops duplicates, so equal sizes mean that no two cases share a stem.
  EXPECT_EQ(stems.size(), cases.size());
  // Short stems keep their plain form.
  EXPECT_EQ(staging_stem("a/b.bin", "1"), "a_b.bin.1");
  // Two bytes short of the limit, so that ".1" brings the stem exactly to it: a stem of the
  // maximum length is still kept in plain form.
  const std::string at_limit(kMaxStemBytes - 2, 'z');
  EXPECT_EQ(staging_stem(at_limit, "1"), at_limit + ".1");
}

TEST(FileListText, Crc32Rule) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  // The value decides, not the number of digits: twelve digits with leading zeros are 1, while
  // "100000000" is 2^32 and no longer fits. Outer spaces and a plus sign are accepted; a minus
  // sign, a 0x prefix and inner spaces are not.
  const Case cases[] = {
      {" 0A1B2C3D ", 0x0A1B2C3Du},
      {"abc", 0xABCu},
      {"+ff", 0xFFu},
      {"FFFFFFFF", 0xFFFFFFFFu},
      {"000000000001", 1u},
      {"100000000", {}},
      {"0x12", {}},
      {"12G4", {}},
      {"", {}},
      {"  ", {}},
      {"+", {}},
      {"-1", {}},
      {"1 2", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_crc32_text(c.text), c.value) << '"' << c.text << '"';
}

TEST(FileListText, SafeFileNameAndVersionLabel) {
  EXPECT_EQ(safe_file_name("a/b:c*d"), "a_b_c_d");
  EXPECT_EQ(safe_file_name(R"(\/:*?"<>|)"), "_________");
  // The length is given as 5, and each of the three control characters becomes its own underscore;
  // runs are not merged.
  EXPECT_EQ(safe_file_name(std::string("t\x01\x1f\tx", 5)), "t___x");
  EXPECT_EQ(safe_file_name("ğüş é.dat"), "ğüş é.dat");
  EXPECT_EQ(derived_version_label(0xABC, 4096, 1700000000), "00000abc-1000-6553f100");
  EXPECT_EQ(derived_version_label(std::nullopt, 0, 0), "00000000-0-0");
}

// --- fetch -----------------------------------------------------------------

const char* kListBody = R"({"zip_files": [{"zip_file": {"url": "https://cdn/p.zip", "version": "1"},
  "original_file": {"name": "game.bin", "size": 3, "last_modified": 9}}]})";

// Ties a server with the given handler to a client. The members are destroyed in reverse order, so
// the client goes before the server it talks to. run() shortens the pause before the second
// attempt to 20 ms to keep the tests quick.
struct Fetch {
  explicit Fetch(test::LoopbackServer::Handler h, HttpClientOptions o = {})
      : server(std::move(h)), client(o) {}
  FileListResult run(std::chrono::milliseconds pause = 20ms) {
    FileListFetchOptions options;
    options.retry_pause = pause;
    // The extra slashes must not reach the request; the path is later expected to be exactly
    // /api/client/v3/filelist.
    return fetch_file_list(client, server.url() + "//", options);
  }
  test::LoopbackServer server;
  HttpClient client;
};

TEST(FetchFileList, SendsTheApiRequest) {
  Fetch f([](const test::RawRequest&, test::Connection& c) { c.respond(200, {}, kListBody); });
  FileListResult r = f.run();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].url, "https://cdn/p.zip?v=1");
  const auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const test::RawRequest& q = requests[0];
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.path(), "/api/client/v3/filelist");
  EXPECT_TRUE(q.query_param("_t").has_value());
  EXPECT_EQ(q.header("User-Agent"), std::string(config::kFilelistToken));
  EXPECT_EQ(q.header("Pragma"), "no-cache");
  EXPECT_EQ(q.header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(q.header("X-Platform"), "macos");
  EXPECT_EQ(q.header("X-Arch"), "x64");
}

// Even a 404 or an unparsable body gets a second request, so the transient flag does not decide
// about repeating. It tells the caller what kind of failure was left at the end.
TEST(FetchFileList, RepeatsEveryFailureButATimeOutOnce) {
  struct Case {
    const char* what;
    test::LoopbackServer::Handler handler;
    bool transient;
  };
  // The byte 0xff cannot occur in UTF-8. In a fetched body this is transient, as if the transfer
  // had been damaged, while parse_file_list given such bytes directly reports a permanent failure.
  const std::string bad_utf8 = "{\"x\": \"\xff\"}";
  const Case cases[] = {
      {"404", [](const test::RawRequest&, test::Connection& c) { c.respond(404); }, false},
      {"503", [](const test::RawRequest&, test::Connection& c) { c.respond(503); }, true},
      {"unparsable body",
       [](const test::RawRequest&, test::Connection& c) { c.respond(200, {}, "{\"zip_files\": ["); }, false},
      {"invalid UTF-8",
       [bad_utf8](const test::RawRequest&, test::Connection& c) { c.respond(200, {}, bad_utf8); }, true},
  };
  for (const Case& c : cases) {
    Fetch f(c.handler);
    FileListResult r = f.run();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().is_transient(), c.transient) << c.what << ": " << r.error().message();
    const auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 2u) << c.what;
    // Wall-clock milliseconds: the 20 ms pause guarantees a new value.
    EXPECT_NE(requests[0].query_param("_t"), requests[1].query_param("_t")) << c.what;
  }
}

TEST(FetchFileList, StatusTextsAndBodyLimit) {
  Fetch not_found([](const test::RawRequest&, test::Connection& c) { c.respond(404); });
  FileListResult r = not_found.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "HTTP 404");

  Fetch utf8([](const test::RawRequest&, test::Connection& c) { c.respond(200, {}, "{\"x\": \"\xc3\"}"); });
  r = utf8.run();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().transient());
  EXPECT_EQ(r.error().transient()->code, "IOException(InvalidData)");

  // The padding alone has the length of the limit, and the JSON around it takes the body over. The
  // text is otherwise a valid list, so its length is the one reason to fail.
  const std::string huge = "{\"pad\": \"" + std::string(kFileListBodyLimit, 'a') + "\"}";
  Fetch too_long([&huge](const test::RawRequest&, test::Connection& c) { c.respond(200, {}, huge); });
  r = too_long.run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_transient()) << r.error().message();
}

TEST(FetchFileList, TimeOutIsNotRepeated) {
  HttpClientOptions options;
  // The server answers after 2000 ms, far beyond these 150 ms, so the client gives up before any
  // byte arrives.
  options.read_timeout = 150ms;
  Fetch f(
      [](const test::RawRequest&, test::Connection& c) {
        c.sleep_for(2000ms);
        c.respond(200, {}, kListBody);
      },
      options);
  FileListResult r = f.run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timed_out()) << r.error().message();
  EXPECT_EQ(f.server.request_count(), 1u);
}

TEST(FetchFileList, SecondAttemptFollowsAfterHalfASecond) {
  std::atomic<int> calls{0};
  Fetch f([&calls](const test::RawRequest&, test::Connection& c) {
    if (calls.fetch_add(1) == 0) {
      c.respond(503);
    } else {
      c.respond(200, {}, kListBody);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  FileListFetchOptions defaults;
  // Called directly because run() would set its own pause; here the default of half a second is
  // what is measured.
  FileListResult r = fetch_file_list(f.client, f.server.url(), defaults);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(f.server.request_count(), 2u);
  EXPECT_GE(took, 500ms);
}

TEST(FetchFileList, ARateLimitedApiIsAskedAgainWhenItSays) {
  struct Case {
    const char* what;
    const char* retry_after;
    std::chrono::milliseconds longest;
    bool cancel;  // the user closes the window during the pause
    std::size_t requests;
    std::chrono::milliseconds at_least, below;
  };
  // The client's own pause is 20 ms, so a wait of 950 ms can come only from the server's header.
  // The upper bounds show that 3600 s was cut to 300 ms in the second case and broken off by the
  // cancel in the third.
  const Case cases[] = {
      {"Retry-After 1 s", "1", 10s, false, 2, 950ms, 5s},
      {"a long Retry-After is cut to the bound", "3600", 300ms, false, 2, 300ms, 3s},
      {"a cancel ends the pause and nothing follows", "3600", 10s, true, 1, 0ms, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> calls{0};
    Fetch f([&](const test::RawRequest&, test::Connection& conn) {
      if (calls.fetch_add(1) == 0) {
        conn.respond(429, {{"Retry-After", c.retry_after}});
      } else {
        conn.respond(200, {}, kListBody);
      }
    });
    std::atomic<bool> cancel{false};
    FileListFetchOptions options;
    options.retry_pause = 20ms;
    options.longest_retry_after = c.longest;
    options.cancelled = [&cancel] { return cancel.load(); };
    // Started in each case so that join() needs no condition; without a cancel to make it returns
    // at once. Otherwise it waits for the first request, so the cancel falls into the pause and
    // not before the fetch.
    std::thread closer([&] {
      if (!c.cancel) return;
      while (calls.load() == 0) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(100ms);
      cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    FileListResult r = fetch_file_list(f.client, f.server.url(), options);
    const auto took = std::chrono::steady_clock::now() - start;
    closer.join();
    EXPECT_EQ(r.has_value(), !c.cancel);
    if (!r) {
      EXPECT_TRUE(r.error().is_transient());
      // After a cancel the caller gets the failure that led to the pause, the 429, and not a
      // separate cancelled error.
      EXPECT_EQ(r.error().message(), "HTTP 429");
    }
    EXPECT_EQ(f.server.request_count(), c.requests);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

}  // namespace
}  // namespace launcher::updater
