// Address forming, the API header set and the classification of failures
// into UpdateError values.
#include <gtest/gtest.h>

#include <cerrno>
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

}  // namespace
}  // namespace launcher::updater
