// Address forming, the API header set and the classification of failures
// into UpdateError values.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "updater/http/error.h"
#include "updater/http/http_client.h"

namespace launcher::updater {
namespace {

TEST(ApiUrl, TrailingSlashesAreRemovedBeforeThePath) {
  for (const char* base : {"https://a.example", "https://a.example/", "https://a.example//"}) {
    const std::string url = api_url(base, "/api/client/v3/filelist?_t=");
    const std::string prefix = "https://a.example/api/client/v3/filelist?_t=";
    ASSERT_EQ(url.substr(0, prefix.size()), prefix) << base;
    const std::string stamp = url.substr(prefix.size());
    ASSERT_FALSE(stamp.empty());
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
    const auto value = std::stoull(stamp);
    const auto now = now_unix_ms();
    EXPECT_LE(value, now);
    EXPECT_GT(value + 60'000, now);
  }
}

TEST(VersionedUrl, AppendsPercentEncodedVersion) {
  struct Case {
    const char* url;
    const char* version;
    const char* want;
  };
  const Case cases[] = {
      {"https://d.example/p.zip", "1.0 beta", "https://d.example/p.zip?v=1.0%20beta"},
      {"https://d.example/p.zip?x=1", "1.0 beta", "https://d.example/p.zip?x=1&v=1.0%20beta"},
      {"https://d.example/p.zip", "", "https://d.example/p.zip?v="},
      {"https://d.example/p.zip", "aZ09-._~", "https://d.example/p.zip?v=aZ09-._~"},
      {"https://d.example/p.zip", "a/b&c=d?%+", "https://d.example/p.zip?v=a%2Fb%26c%3Dd%3F%25%2B"},
      {"https://d.example/p.zip", "s\xC3\xBCr\xC3\xBCm", "https://d.example/p.zip?v=s%C3%BCr%C3%BCm"},
  };
  for (const auto& c : cases) EXPECT_EQ(versioned_url(c.url, c.version), c.want) << c.version;
}

TEST(ApiHeaders, FiveHeadersInOrderWithTokenAsUserAgent) {
  const HeaderList h = api_headers("tok");
  const HeaderList want = {{"User-Agent", "tok"},
                           {"Pragma", "no-cache"},
                           {"Cache-Control", "no-cache, no-store, must-revalidate"},
                           {"X-Platform", "macos"},
                           {"X-Arch", "x64"}};
  EXPECT_EQ(h, want);
}

TEST(ClassifyIo, TimeoutsOsErrorsAndOtherKinds) {
  struct Case {
    IoError error;
    const char* message;
    const char* code;
    bool timed_out;
  };
  const Case cases[] = {
      {IoError::custom(IoErrorKind::TimedOut, "read timed out"), "zaman aşımı", "TimeoutException", true},
      {IoError::from_errno(EAGAIN), "zaman aşımı", "TimeoutException", true},
      {IoError::from_errno(ECONNREFUSED), "Connection refused", "SocketException(111)", false},
      {IoError::custom(IoErrorKind::UnexpectedEof, "  early end  "), "early end",
       "IOException(UnexpectedEof)", false},
      {IoError::custom(IoErrorKind::InvalidData, "too long"), "too long", "IOException(InvalidData)", false},
  };
  for (const auto& c : cases) {
    const ClassifiedIo got = classify_io_error(c.error);
    EXPECT_EQ(got.message, c.message) << c.error.description;
    EXPECT_EQ(got.code, c.code) << c.error.description;
    EXPECT_EQ(got.timed_out, c.timed_out) << c.error.description;
  }
}

TEST(IoErrorText, StripsTheOsErrorTail) {
  const IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.description, "No such file or directory (os error 2)");
  EXPECT_EQ(e.kind, IoErrorKind::NotFound);
  EXPECT_EQ(io_error_text(e), "No such file or directory");
  EXPECT_EQ(io_error_text(IoError::custom(IoErrorKind::Other, "a (os error 5) b (os error 6)")), "a");

  const UpdateError fe = file_error(std::make_error_code(std::errc::permission_denied));
  ASSERT_TRUE(fe.is_permanent());
  EXPECT_EQ(fe.message(), "Permission denied");
  EXPECT_EQ(IoError::from_error_code(std::make_error_code(std::errc::permission_denied)).kind,
            IoErrorKind::PermissionDenied);
}

TEST(ClassifyHttp, StatusesAndTransportKinds) {
  HttpFailure not_found;
  not_found.status = 404;
  const UpdateError e404 = classify_http_error(not_found);
  ASSERT_TRUE(e404.is_permanent());
  EXPECT_EQ(e404.message(), "HTTP 404");

  HttpFailure unavailable;
  unavailable.status = 503;
  const UpdateError e503 = classify_http_error(unavailable);
  ASSERT_TRUE(e503.is_transient());
  EXPECT_EQ(e503.message(), "HTTP 503");
  EXPECT_EQ(e503.transient()->code, "HttpRequestException(HttpStatus 503)");
  EXPECT_FALSE(e503.timed_out());

  HttpFailure refused;
  refused.kind = TransportKind::ConnectionFailed;
  refused.message = "Failed to connect";
  refused.cause = IoError::from_errno(ECONNREFUSED);
  const UpdateError er = classify_http_error(refused);
  ASSERT_TRUE(er.is_transient());
  EXPECT_EQ(er.message(), "Connection refused");
  EXPECT_EQ(er.transient()->code, "Transport(ConnectionFailed) > SocketException(111)");

  HttpFailure bad_url;
  bad_url.kind = TransportKind::InvalidUrl;
  bad_url.message = "invalid URL: Bad scheme";
  const UpdateError eu = classify_http_error(bad_url);
  ASSERT_TRUE(eu.is_permanent());
  EXPECT_EQ(eu.message(), "invalid URL: Bad scheme");

  HttpFailure bad_status;
  bad_status.kind = TransportKind::BadStatus;
  const UpdateError es = classify_http_error(bad_status);
  ASSERT_TRUE(es.is_transient());
  EXPECT_EQ(es.message(), "BadStatus");
  EXPECT_EQ(es.transient()->code, "Transport(BadStatus)");

  EXPECT_EQ(UpdateError(Cancelled{}).message(), "iptal edildi");
}

TEST(ClassifyHttp, EveryStatusThatAskingAgainMayCureIsTransient) {
  struct Case {
    int status;
    bool transient;
  };
  // 408: the server dropped a slow request; 429: a CDN limits parallel
  // requests. Both pass when asked again later, as 5xx answers may.
  const Case cases[] = {{400, false}, {401, false}, {403, false}, {404, false}, {407, false},
                        {408, true},  {410, false}, {416, false}, {428, false}, {429, true},
                        {431, false}, {499, false}, {500, true},  {503, true},  {504, true}};
  for (const Case& c : cases) {
    HttpFailure f;
    f.status = c.status;
    const UpdateError e = classify_http_error(f);
    const std::string text = "HTTP " + std::to_string(c.status);
    EXPECT_EQ(e.message(), text);
    ASSERT_EQ(e.is_transient(), c.transient) << c.status;
    if (c.transient) {
      EXPECT_EQ(e.transient()->code, "HttpRequestException(HttpStatus " + std::to_string(c.status) + ")");
      EXPECT_FALSE(e.timed_out());
    }
  }
}

TEST(RetryAfter, SecondsOrAnHttpDate) {
  using std::chrono::milliseconds;
  // Sun, 06 Nov 1994 08:49:37 GMT, the example date of the HTTP standard.
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    const char* value;
    std::optional<milliseconds> wait;
  };
  const Case cases[] = {
      {"3", milliseconds(3000)},
      {" 120 ", milliseconds(120'000)},
      {"0", milliseconds(0)},
      {"Sun, 06 Nov 1994 08:49:42 GMT", milliseconds(5000)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", milliseconds(0)},
      {"Sat, 05 Nov 1994 08:49:37 GMT", milliseconds(0)},  // in the past: at once
      {"99999999999999999999", milliseconds(1'000'000'000'000)},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(retry_after_delay(c.value, now), c.wait) << c.value;
}

TEST(EncodeUrlText, AddressesAsOperatorsWriteThem) {
  struct Case {
    const char* written;
    const char* sent;
  };
  const Case cases[] = {
      // Already proper: unchanged, existing escapes included.
      {"https://cdn.example/packs/data.zip?v=1.0", "https://cdn.example/packs/data.zip?v=1.0"},
      {"https://cdn.example/packs/My%20Pack.zip", "https://cdn.example/packs/My%20Pack.zip"},
      // Spaces in the path and the query (never "+").
      {"https://cdn.example/packs/My Pack.zip?v=1.0 beta",
       "https://cdn.example/packs/My%20Pack.zip?v=1.0%20beta"},
      // Turkish names: UTF-8 bytes as upper-case escapes.
      {"https://cdn.example/oyun/Türkçe ses/şehir.zip",
       "https://cdn.example/oyun/T%C3%BCrk%C3%A7e%20ses/%C5%9Fehir.zip"},
      // Characters browsers escape in a path.
      {"https://cdn.example/a\"b<c>d`e{f}g.zip", "https://cdn.example/a%22b%3Cc%3Ed%60e%7Bf%7Dg.zip"},
      // Copied with surrounding blanks or a line break inside.
      {"  https://cdn.example/packs/a.zip \r\n", "https://cdn.example/packs/a.zip"},
      {"https://cdn.example/pa\ncks/a.zip", "https://cdn.example/packs/a.zip"},
      // The host is not the path: a non-ASCII name is left to the name conversion.
      {"https://bücher.example/ä b", "https://bücher.example/%C3%A4%20b"},
      {"https://user@cdn.example:8443/x y", "https://user@cdn.example:8443/x%20y"},
      // Relative and scheme-relative addresses (redirect targets).
      {"/files/Big Pack.zip", "/files/Big%20Pack.zip"},
      {"Big Pack.zip", "Big%20Pack.zip"},
      {"//mirror.example/ğ.zip", "//mirror.example/%C4%9F.zip"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_url_text(c.written), c.sent) << c.written;
    // A redirect may hand back what was sent: encoding it again changes nothing.
    EXPECT_EQ(encode_url_text(c.sent), c.sent) << c.sent;
  }
}

}  // namespace
}  // namespace launcher::updater
