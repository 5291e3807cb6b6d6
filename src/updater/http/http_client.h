// HttpClient: the one HTTPS client of an update pass, on libcurl.
//
// Shared by reference between the file-list thread, the download workers,
// the self-update and the branding thread; safe for concurrent use. Idle
// connections (up to 10 per host, 16 in all) are reused across requests and
// threads.
// Name lookups go through a replaceable Resolver (TimedResolver by default,
// 10 s cut-off) and the addresses it returns are handed to the transfer, so
// curl's own resolver never decides. Certificates are verified against the
// built-in root set, never the system store; proxies are never used.
//
// A request returns a Response whose body the caller reads chunk by chunk;
// nothing is buffered beyond one chunk unless the caller asks for a bounded
// whole-body read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "updater/http/error.h"

namespace launcher::updater {

// Host-name lookup. Returns numeric addresses in the order to try, or an I/O
// error (a lookup time-out is IoErrorKind::TimedOut with the text "DNS").
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<std::vector<std::string>, IoError> resolve(const std::string& host, std::uint16_t port) = 0;
  // As resolve(), but gives up early: IoErrorKind::Interrupted as soon as
  // `cancelled` says so (polled at least every 50 ms), TimedOut "DNS" at
  // `give_up`. The default simply calls resolve().
  virtual Result<std::vector<std::string>, IoError> resolve_until(
      const std::string& host, std::uint16_t port, const std::function<bool()>& cancelled,
      std::optional<std::chrono::steady_clock::time_point> give_up);
};

// One lookup thread per host name; answers later than `timeout` are dropped.
class TimedResolver : public Resolver {
 public:
  // The blocking lookup a lookup thread performs (the system's by default).
  using Lookup =
      std::function<Result<std::vector<std::string>, IoError>(const std::string& host, std::uint16_t port)>;

  explicit TimedResolver(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  TimedResolver(std::chrono::milliseconds timeout, Lookup lookup);
  Result<std::vector<std::string>, IoError> resolve(const std::string& host, std::uint16_t port) override;
  Result<std::vector<std::string>, IoError> resolve_until(
      const std::string& host, std::uint16_t port, const std::function<bool()>& cancelled,
      std::optional<std::chrono::steady_clock::time_point> give_up) override;

  // The ordinary system lookup (getaddrinfo), numeric addresses in the order
  // the system gives them.
  static Result<std::vector<std::string>, IoError> system_lookup(const std::string& host, std::uint16_t port);

 private:
  std::chrono::milliseconds timeout_;
  Lookup lookup_;
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};  // per address tried
  std::chrono::milliseconds read_timeout{10'000};     // no byte for this long
  std::size_t max_idle_per_host = 10;
  // Over all hosts: every idle lane holds a connection and the wake-up pair
  // of its multi handle, and a pass may talk to many pack hosts.
  std::size_t max_idle_total = 16;
  int max_redirects = 5;
  std::shared_ptr<Resolver> resolver;  // null: TimedResolver(10 s)
  std::string ca_pem;                  // empty: the built-in root set
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // sent in this order
  std::string body;    // for POST
  // Whole-request deadline, counted from send(): name lookup, connect, send,
  // response head and every later body read (a read past it fails with
  // IoErrorKind::TimedOut). None for pack downloads.
  std::optional<std::chrono::milliseconds> deadline;
  // Polled at least every 50 ms while the request waits; when it returns
  // true, send() or read() ends with IoErrorKind::Interrupted.
  std::function<bool()> cancelled;
  // The User-Agent value is an API token: a redirect to another origin
  // (scheme, host, port) drops it.
  bool origin_bound_user_agent = false;
};

class Response {
 public:
  Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  const HeaderList& headers() const;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first match

  // Reads the next chunk of the body into buf (at most cap bytes); 0 at the
  // end of the body.
  Result<std::size_t, IoError> read(char* buf, std::size_t cap);
  // The whole remaining body; InvalidData when it is longer than `limit`.
  // `spare`: bytes of room kept after an announced body, for a caller that
  // appends to it (the file-list reader pads its parse buffer).
  Result<std::string, IoError> read_to_string(std::size_t limit, std::size_t spare = 0);

  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A status of 400 or more is a failure (HttpFailure with status and headers).
  Result<Response, HttpFailure> send(const Request& request);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with live responses, which may outlive the client
};

// The tenant address with every trailing "/" removed, the path prefix, and
// the current Unix milliseconds.
std::string api_url(std::string_view web_url, std::string_view path_prefix);
// url + ("&" or "?") + "v=" + percent-encoded version.
std::string versioned_url(std::string_view url, std::string_view version);
// Wall-clock milliseconds since the epoch (0 before it).
std::uint64_t now_unix_ms();

// The wait a "Retry-After" value asks for: delay-seconds or an HTTP date
// (a date in the past asks for no wait); nothing when the value is neither.
std::optional<std::chrono::milliseconds> retry_after_delay(
    std::string_view value, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// An address as a browser would send it: surrounding spaces and control
// characters dropped, tabs and line breaks removed, and in the path, query
// and fragment every space, non-ASCII byte and one of " < > ` { } written
// as %XX. The scheme and host are left alone; "%" is never touched, so an
// address that is already encoded stays as it is.
std::string encode_url_text(std::string_view url);

// The five API headers in order, with the endpoint's token as User-Agent.
HeaderList api_headers(std::string_view token);

}  // namespace launcher::updater
