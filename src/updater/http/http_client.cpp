// HttpClient on libcurl: one exchange at a time per "lane", lanes pooled.
//
// A lane is one curl multi handle with one easy handle. The multi handle owns
// the lane's connection cache, so the connection of a finished exchange
// stays open in the lane and the next request to the same origin that takes
// the lane reuses it. Idle lanes wait in the client's pool, keyed by origin
// (scheme, host, port), at most max_idle_per_host per origin and max_idle_total
// in all (the one idle the longest makes room); a lane is used
// by one thread at a time, so curl handles are never shared between threads.
//
// The calling thread drives its own exchange (pull model): send() pumps the
// multi handle until the final response head is in, Response::read() pumps it
// until the next piece of body is buffered. The write callback keeps at most
// one buffer of body (kBodyBuffer) and pauses the transfer beyond that, so a
// body never piles up in memory. The pump waits at most 50 ms at a time, so
// the caller's cancel flag, the request deadline and the read time-out (no
// byte for read_timeout) are all checked by this code rather than by curl.
//
// Redirects are followed here, not by curl, so that every host name of every
// hop goes through the Resolver; the addresses are handed to curl with
// CURLOPT_RESOLVE and curl's own resolver is refused outright. Proxies are
// switched off explicitly (environment variables are not consulted). TLS is
// verified against the configured PEM roots only (no system CA file or path).
//
// Relies on: libcurl (initialised once per process), the Resolver, the
// build-time root set config::kCaBundlePem.
#include "updater/http/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/text.h"
#include "platform/thread.h"
#include "shell/config/build_config.h"
#include "updater/http/origin.h"

namespace launcher::updater {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBodyBuffer = 256 * 1024;  // buffered body before the transfer is paused
constexpr std::size_t kDrainLimit = 64 * 1024;   // small bodies of redirects/errors are read away
constexpr auto kPollSlice = std::chrono::milliseconds(50);
constexpr auto kDrainTime = std::chrono::milliseconds(1000);

// libcrypto (under curl's TLS, and the release checks) would free its
// locks and tables in an atexit handler, while a telemetry sender that
// flush_on_exit stopped waiting for may still be inside a request. The
// first initialisation decides, so it comes before curl's; the process
// keeps libcrypto's state until it ends.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

using platform::ascii_iequals;
using platform::kSpaceTabCrLf;
using platform::trim_ascii;

bool is_token_char(unsigned char c) {
  if (std::isalnum(c) != 0) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool slist_append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// ---------------------------------------------------------------------------
// Failure mapping: every curl result code lands on one transport kind here.

enum class Cause { None, OsError, Eof, TimedOut, InvalidData };

struct CurlKind {
  CURLcode code;
  TransportKind kind;
  Cause cause;
};

// Only http and https reach curl (the scheme is checked first), so an
// "unsupported protocol" answer means a reply without a proper status line.
// curl's own timer is only the connect time-out; the others are ours.
constexpr CurlKind kCurlKinds[] = {
    {CURLE_URL_MALFORMAT, TransportKind::InvalidUrl, Cause::None},
    {CURLE_UNSUPPORTED_PROTOCOL, TransportKind::BadStatus, Cause::None},
    {CURLE_WEIRD_SERVER_REPLY, TransportKind::BadStatus, Cause::None},
    {CURLE_COULDNT_RESOLVE_HOST, TransportKind::Dns, Cause::None},
    {CURLE_COULDNT_CONNECT, TransportKind::ConnectionFailed, Cause::OsError},
    {CURLE_OPERATION_TIMEDOUT, TransportKind::ConnectionFailed, Cause::TimedOut},
    {CURLE_SSL_CONNECT_ERROR, TransportKind::ConnectionFailed, Cause::OsError},
    {CURLE_PEER_FAILED_VERIFICATION, TransportKind::ConnectionFailed, Cause::None},
    {CURLE_SSL_CACERT_BADFILE, TransportKind::ConnectionFailed, Cause::None},
    {CURLE_SSL_CERTPROBLEM, TransportKind::ConnectionFailed, Cause::None},
    {CURLE_SSL_CIPHER, TransportKind::ConnectionFailed, Cause::None},
    {CURLE_SSL_ISSUER_ERROR, TransportKind::ConnectionFailed, Cause::None},
    {CURLE_SSL_INVALIDCERTSTATUS, TransportKind::ConnectionFailed, Cause::None},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, TransportKind::ConnectionFailed, Cause::None},
    {CURLE_SSL_ENGINE_INITFAILED, TransportKind::ConnectionFailed, Cause::None},
    {CURLE_TOO_MANY_REDIRECTS, TransportKind::TooManyRedirects, Cause::None},
    {CURLE_SEND_ERROR, TransportKind::Io, Cause::OsError},
    {CURLE_RECV_ERROR, TransportKind::Io, Cause::OsError},
    {CURLE_GOT_NOTHING, TransportKind::Io, Cause::Eof},
    {CURLE_PARTIAL_FILE, TransportKind::Io, Cause::Eof},
    {CURLE_BAD_CONTENT_ENCODING, TransportKind::Io, Cause::InvalidData},
};

HttpFailure transport(TransportKind kind, std::string message, std::optional<IoError> cause = std::nullopt) {
  HttpFailure f;
  f.kind = kind;
  f.message = std::move(message);
  f.cause = std::move(cause);
  return f;
}

HttpFailure failure_from_curl(CURLcode rc, long os_errno, const char* errbuf) {
  CurlKind entry{rc, TransportKind::Io, Cause::OsError};
  for (const auto& k : kCurlKinds) {
    if (k.code == rc) entry = k;
  }
  std::string text = (errbuf != nullptr && errbuf[0] != '\0') ? std::string(errbuf) : curl_easy_strerror(rc);
  std::optional<IoError> cause;
  switch (entry.cause) {
    case Cause::OsError:
      if (os_errno != 0) cause = IoError::from_errno(static_cast<int>(os_errno));
      break;
    case Cause::Eof:
      cause = IoError::custom(IoErrorKind::UnexpectedEof, "connection closed before message completed");
      break;
    case Cause::TimedOut:
      cause = IoError::custom(IoErrorKind::TimedOut, "connection timed out");
      break;
    case Cause::InvalidData:
      cause = IoError::custom(IoErrorKind::InvalidData, text);
      break;
    case Cause::None:
      break;
  }
  return transport(entry.kind, std::move(text), std::move(cause));
}

// The I/O error a body read reports for a failed exchange.
IoError io_error_of(const HttpFailure& f) {
  if (f.cause) return *f.cause;
  return IoError::custom(IoErrorKind::Other, f.describe());
}

IoError cancelled_io() { return IoError::custom(IoErrorKind::Interrupted, "operation cancelled"); }
IoError timed_out_io() { return IoError::custom(IoErrorKind::TimedOut, "operation timed out"); }

bool is_ip_literal(const std::string& host, bool& v6) {
  unsigned char buf[16];
  v6 = false;
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return true;
  std::string inner = host;
  if (inner.size() > 2 && inner.front() == '[' && inner.back() == ']')
    inner = inner.substr(1, inner.size() - 2);
  if (inet_pton(AF_INET6, inner.c_str(), buf) == 1) {
    v6 = true;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

struct Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Lane() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Lane() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  bool usable() const { return multi != nullptr && easy != nullptr; }
};

// Idle lanes per origin, each with the sequence number of its return; the
// lowest number over all origins is the lane idle the longest.
struct IdleLane {
  std::uint64_t returned = 0;
  std::unique_ptr<Lane> lane;
};
struct LanePool {
  std::map<std::string, std::vector<IdleLane>> by_origin;
  std::size_t total = 0;
  std::uint64_t next_return = 0;
};

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  std::string ca_pem;
  platform::Mutex<LanePool> idle;

  std::unique_ptr<Lane> take(const std::string& origin) {
    if (auto pool = idle.lock()) {
      auto it = (*pool)->by_origin.find(origin);
      if (it != (*pool)->by_origin.end() && !it->second.empty()) {
        std::unique_ptr<Lane> lane = std::move(it->second.back().lane);
        it->second.pop_back();
        if (it->second.empty()) (*pool)->by_origin.erase(it);
        --(*pool)->total;
        return lane;
      }
    }
    return std::make_unique<Lane>();
  }

  // Keeps the lane for its origin, within both limits: per origin the lane
  // that does not fit is dropped; over all origins the lane idle the longest
  // makes room. Dropped lanes close their connections after the lock is let go.
  void give_back(const std::string& origin, std::unique_ptr<Lane> lane) {
    if (!lane || !lane->usable() || origin.empty()) return;
    std::unique_ptr<Lane> evicted;
    if (auto guard = idle.lock()) {
      LanePool& pool = **guard;
      auto& lanes = pool.by_origin[origin];
      if (lanes.size() < options.max_idle_per_host && options.max_idle_total > 0) {
        if (pool.total >= options.max_idle_total) {
          auto oldest = pool.by_origin.end();
          for (auto it = pool.by_origin.begin(); it != pool.by_origin.end(); ++it) {
            if (!it->second.empty() && (oldest == pool.by_origin.end() ||
                                        it->second.front().returned < oldest->second.front().returned)) {
              oldest = it;
            }
          }
          if (oldest != pool.by_origin.end()) {
            evicted = std::move(oldest->second.front().lane);
            oldest->second.erase(oldest->second.begin());
            --pool.total;
          }
        }
        lanes.push_back(IdleLane{pool.next_return++, std::move(lane)});
        ++pool.total;
      }
      std::erase_if(pool.by_origin, [](const auto& entry) { return entry.second.empty(); });
    }
    // A lane that does not fit (or a broken pool) closes its connections here.
  }
};

// One request: its hops and, after send(), its response body.
struct Response::Impl {
  enum class Stop { Cancelled, TimedOut };
  enum class Until { Head, Data, Done };

  std::shared_ptr<HttpClient::Impl> client;
  std::unique_ptr<Lane> lane;
  std::string origin;  // of the current hop; the lane's key when it goes back

  // The request as it stands for the current hop.
  std::string method;
  std::string body;
  HeaderList request_headers;
  bool origin_bound_user_agent = false;
  std::function<bool()> cancelled;
  std::optional<Clock::time_point> deadline;

  // Per-hop curl state.
  bool attached = false;
  Slist header_list;
  Slist resolve_list;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool connected = false;
  bool head_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool bad_status = false;
  bool bad_header = false;
  bool paused = false;
  bool discard = false;
  std::size_t discarded = 0;
  curl_off_t uploaded = 0;
  Clock::time_point last_activity{};

  // The response.
  int status = 0;
  HeaderList headers;
  std::string buffer;
  std::size_t buffer_pos = 0;
  std::optional<IoError> body_error;

  ~Impl() { release(); }

  bool is_cancelled() const { return cancelled && cancelled(); }

  // Ends the current hop; the lane keeps the connection when the exchange
  // finished cleanly (curl closes it otherwise).
  void detach() {
    if (attached && lane) {
      curl_multi_remove_handle(lane->multi, lane->easy);
      attached = false;
    }
  }

  void release() {
    detach();
    if (lane && client) client->give_back(origin, std::move(lane));
    lane.reset();
  }

  // ---- curl callbacks ----

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    return static_cast<Impl*>(self)->header_line(std::string_view(data, size * count));
  }
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    return static_cast<Impl*>(self)->body_bytes(data, size * count);
  }
  static int on_prereq(void* self, char*, char*, int, int) {
    auto* t = static_cast<Impl*>(self);
    t->connected = true;
    t->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
  }
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Impl*>(self);
    if (ulnow != t->uploaded) {
      t->uploaded = ulnow;
      t->last_activity = Clock::now();
    }
    return 0;
  }
  // Name lookups are ours; curl must never start one of its own.
  static int on_resolver_start(void*, void*, void*) { return 1; }

  size_t header_line(std::string_view raw) {
    last_activity = Clock::now();
    if (head_done) return raw.size();  // trailers
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new response head (after a 1xx interim one, or the first).
      headers.clear();
      const auto sp = line.find(' ');
      if (sp == std::string_view::npos || line.size() < sp + 4) {
        bad_status = true;
        return 0;
      }
      const std::string_view code = line.substr(sp + 1, 3);
      if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          (line.size() > sp + 4 && line[sp + 4] != ' ')) {
        bad_status = true;
        return 0;
      }
      status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      return raw.size();
    }
    if (status == 0) {
      bad_status = true;
      return 0;
    }
    if (line.empty()) {
      if (status >= 100 && status < 200 && status != 101) {
        status = 0;  // interim response; the real one follows
        headers.clear();
      } else {
        head_done = true;
      }
      return raw.size();
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // Folded continuation of the previous header line.
      if (headers.empty()) {
        bad_header = true;
        return 0;
      }
      auto& value = headers.back().second;
      const auto more = trim_ascii(line, kSpaceTabCrLf);
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value += more;
      }
      return raw.size();
    }
    const auto colon = line.find(':');
    const std::string_view name =
        colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
      bad_header = true;
      return 0;
    }
    headers.emplace_back(std::string(name), std::string(trim_ascii(line.substr(colon + 1), kSpaceTabCrLf)));
    return raw.size();
  }

  size_t body_bytes(const char* data, size_t n) {
    last_activity = Clock::now();
    if (discard) {
      discarded += n;
      return discarded > kDrainLimit ? CURL_WRITEFUNC_ERROR : n;
    }
    if (buffer_pos == buffer.size()) {
      buffer.clear();
      buffer_pos = 0;
    }
    if (buffer.size() - buffer_pos >= kBodyBuffer) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (buffer_pos > 0) {
      buffer.erase(0, buffer_pos);
      buffer_pos = 0;
    }
    buffer.append(data, n);
    return n;
  }

  // ---- driving the transfer ----

  bool satisfied(Until until) const {
    if (done) return true;
    switch (until) {
      case Until::Head:
        return head_done;
      case Until::Data:
        return buffer_pos < buffer.size();
      case Until::Done:
        return false;
    }
    return false;
  }

  // Runs the transfer until `until` holds or it has finished; fails on the
  // cancel flag, the deadline (or `limit`), or the read time-out.
  Result<void, Stop> pump(Until until, std::optional<Clock::time_point> limit = std::nullopt) {
    LAUNCHER_CHECK(lane && attached, "pump without a running transfer");
    const auto read_timeout = client->options.read_timeout;
    std::optional<Clock::time_point> end = deadline;
    if (limit && (!end || *limit < *end)) end = limit;
    last_activity = Clock::now();
    for (;;) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(lane->multi, &running);
      if (mc != CURLM_OK) {
        done = true;
        result = CURLE_OUT_OF_MEMORY;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(lane->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == lane->easy) {
          done = true;
          result = msg->data.result;
        }
      }
      if (satisfied(until)) return {};
      if (is_cancelled()) return err(Stop::Cancelled);
      const auto now = Clock::now();
      if (end && now >= *end) return err(Stop::TimedOut);
      if (connected && now - last_activity >= read_timeout) return err(Stop::TimedOut);
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
      if (end) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*end - now));
      if (connected) {
        wait =
            std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(last_activity + read_timeout - now));
      }
      wait = std::max(wait, std::chrono::milliseconds(1));
      curl_multi_poll(lane->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  // The failure of a finished (or stopped) hop before its head was complete.
  HttpFailure head_failure(std::optional<Stop> stop) const {
    if (stop) {
      if (*stop == Stop::Cancelled) return transport(TransportKind::Io, "request cancelled", cancelled_io());
      return transport(connected ? TransportKind::Io : TransportKind::ConnectionFailed, "operation timed out",
                       timed_out_io());
    }
    if (bad_status) return transport(TransportKind::BadStatus, "malformed HTTP status line");
    if (bad_header) return transport(TransportKind::BadHeader, "malformed HTTP header line");
    if (result == CURLE_OK) return transport(TransportKind::BadStatus, "no response head received");
    HttpFailure f = failure_from_curl(result, os_errno(), errbuf);
    // curl rejects some malformed header lines itself; after a good status
    // line its "weird reply" is about a header.
    if (result == CURLE_WEIRD_SERVER_REPLY && status != 0) f.kind = TransportKind::BadHeader;
    return f;
  }

  long os_errno() const {
    long e = 0;
    if (lane) curl_easy_getinfo(lane->easy, CURLINFO_OS_ERRNO, &e);
    return e;
  }

  // Reads away the rest of a small body so the connection can serve the next
  // request; a large or slow one is cut off (and its connection closed).
  void drain() {
    if (!attached) return;
    discard = true;
    buffer.clear();
    buffer_pos = 0;
    if (paused) {
      paused = false;
      curl_easy_pause(lane->easy, CURLPAUSE_CONT);
    }
    if (!done) {
      const auto cap = std::min<Clock::duration>(client->options.read_timeout, kDrainTime);
      (void)pump(Until::Done, Clock::now() + cap);
    }
    detach();
  }

  // Sets up and starts one hop on the lane.
  Result<void, HttpFailure> begin_hop(const std::string& url) {
    if (url.find('\0') != std::string::npos) return err(transport(TransportKind::InvalidUrl, "invalid URL"));
    UrlHandle u(curl_url());
    if (!u) return err(transport(TransportKind::Io, "out of memory"));
    const CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (uc != CURLUE_OK) {
      return err(transport(TransportKind::InvalidUrl, std::string("invalid URL: ") + curl_url_strerror(uc)));
    }
    const std::string scheme = platform::ascii_lower(url_part(u.get(), CURLUPART_SCHEME, 0).value_or(""));
    if (scheme != "http" && scheme != "https") {
      return err(transport(TransportKind::UnknownScheme, "URL scheme is not allowed: " + scheme));
    }
    auto host = url_part(u.get(), CURLUPART_HOST, CURLU_PUNYCODE);
    auto port_text = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto full = url_part(u.get(), CURLUPART_URL, CURLU_PUNYCODE);
    if (!host || host->empty() || !port_text || !full) {
      return err(transport(TransportKind::InvalidUrl, "invalid URL: no host"));
    }
    const unsigned long port_value = std::strtoul(port_text->c_str(), nullptr, 10);
    if (port_value == 0 || port_value > 65535) {
      return err(transport(TransportKind::InvalidUrl, "invalid URL: bad port number"));
    }
    const auto port = static_cast<std::uint16_t>(port_value);
    origin = scheme + "://" + *host + ":" + *port_text;
    if (!lane) lane = client->take(origin);
    if (!lane->usable()) return err(transport(TransportKind::Io, "out of memory"));

    // Name lookup through our resolver; IP literals need none.
    bool v6 = false;
    std::vector<std::string> addresses;
    if (is_ip_literal(*host, v6)) {
      addresses.push_back(*host);
    } else {
      auto looked_up = client->options.resolver->resolve_until(*host, port, cancelled, deadline);
      if (!looked_up) {
        IoError e = std::move(looked_up).error();
        if (e.kind == IoErrorKind::Interrupted) {
          return err(transport(TransportKind::Io, "request cancelled", std::move(e)));
        }
        return err(transport(TransportKind::Dns, "dns error", std::move(e)));
      }
      addresses = std::move(looked_up).value();
      // Zone-scoped (link-local) addresses cannot be handed to curl; the others can.
      std::erase_if(addresses,
                    [](const std::string& a) { return a.empty() || a.find('%') != std::string::npos; });
      if (addresses.empty()) {
        return err(transport(TransportKind::Dns, "dns error: no addresses"));
      }
    }

    CURL* easy = lane->easy;
    curl_easy_reset(easy);
    connected = head_done = done = bad_status = bad_header = paused = discard = false;
    result = CURLE_OK;
    discarded = 0;
    uploaded = 0;
    status = 0;
    headers.clear();
    buffer.clear();
    buffer_pos = 0;
    errbuf[0] = '\0';

    resolve_list.reset();
    if (!v6) {
      std::string entry = *host + ":" + *port_text + ":";
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) entry += ',';
        const bool addr_v6 = addresses[i].find(':') != std::string::npos;
        entry += addr_v6 ? "[" + addresses[i] + "]" : addresses[i];
      }
      if (!slist_append(resolve_list, entry)) return err(transport(TransportKind::Io, "out of memory"));
      curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list.get());
      curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, &Impl::on_resolver_start);
    }

    header_list.reset();
    for (const auto& [name, value] : request_headers) {
      const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
      });
      if (!name_ok || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return err(transport(TransportKind::InvalidUrl, "invalid request header: " + name));
      }
      if (!slist_append(header_list, value.empty() ? name + ";" : name + ": " + value)) {
        return err(transport(TransportKind::Io, "out of memory"));
      }
    }
    // curl must not add headers that change what the request means.
    if (!find_header(request_headers, "Expect")) (void)slist_append(header_list, "Expect:");
    const bool sends_body = method == "POST" || !body.empty();
    if (sends_body && !find_header(request_headers, "Content-Type")) {
      (void)slist_append(header_list, "Content-Type:");
    }

    if (curl_easy_setopt(easy, CURLOPT_URL, full->c_str()) != CURLE_OK) {
      return err(transport(TransportKind::InvalidUrl, "invalid URL"));
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_HTTP09_ALLOWED, 0L);
    const auto per_address = client->options.connect_timeout.count();
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, per_address) *
                                       static_cast<long long>(std::max<std::size_t>(1, addresses.size()))));
    curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_blob roots{};
    roots.data = client->ca_pem.data();
    roots.len = client->ca_pem.size();
    roots.flags = CURL_BLOB_NOCOPY;
    if (curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots) != CURLE_OK && scheme == "https") {
      // Never fall back to some other root set.
      return err(
          transport(TransportKind::ConnectionFailed, "the TLS library cannot take the built-in root set"));
    }
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::on_prereq) != CURLE_OK) {
      connected = true;  // no connection event: the read time-out runs from the start
    }
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024L);

    if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
      if (sends_body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      }
    }

    if (curl_multi_add_handle(lane->multi, easy) != CURLM_OK) {
      return err(transport(TransportKind::Io, "cannot start the transfer"));
    }
    attached = true;
    return {};
  }

  // The next address of a redirect, or nothing when this is not one.
  std::optional<std::string> redirect_target() const {
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
      return std::nullopt;
    return find_header(headers, "Location");
  }

  Result<void, HttpFailure> run(const std::string& first_url) {
    std::string url = encode_url_text(first_url);
    int redirects = 0;
    for (;;) {
      if (is_cancelled()) return err(transport(TransportKind::Io, "request cancelled", cancelled_io()));
      if (auto started = begin_hop(url); !started) return started;
      if (auto waited = pump(Until::Head); !waited) {
        HttpFailure f = head_failure(waited.error());
        detach();
        return err(std::move(f));
      }
      if (!head_done) {
        HttpFailure f = head_failure(std::nullopt);
        detach();
        return err(std::move(f));
      }
      if (auto location = redirect_target()) {
        if (redirects >= client->options.max_redirects) {
          detach();
          return err(transport(TransportKind::TooManyRedirects, "too many redirects"));
        }
        UrlHandle u(curl_url());
        if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
          detach();
          return err(transport(TransportKind::InvalidUrl, "invalid URL"));
        }
        const CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, encode_url_text(*location).c_str(),
                                          CURLU_NON_SUPPORT_SCHEME);
        auto next = uc == CURLUE_OK ? url_part(u.get(), CURLUPART_URL, 0) : std::nullopt;
        if (!next) {
          detach();
          return err(transport(TransportKind::InvalidUrl,
                               std::string("invalid redirect location: ") + curl_url_strerror(uc)));
        }
        // Never from https down to plain http, whatever the server says.
        if (is_https(url) && !is_https(*next)) {
          detach();
          return err(
              transport(TransportKind::InsecureRequestHttpsOnly, "redirect from https to http refused"));
        }
        drain();
        ++redirects;
        adjust_for_redirect(url, *next);
        url = std::move(*next);
        continue;
      }
      if (status >= 400) {
        HttpFailure f;
        f.status = status;
        f.headers = headers;
        f.message = "HTTP " + std::to_string(status);
        drain();
        return err(std::move(f));
      }
      return {};
    }
  }

  // What a redirect changes in the request: 303 (and 301/302 after a POST)
  // turn it into a body-less GET; credentials do not travel to another host,
  // nor does the User-Agent, which carries the tenant's access tokens.
  void adjust_for_redirect(const std::string& from, const std::string& to) {
    const bool to_get = status == 303 || ((status == 301 || status == 302) && method == "POST");
    if (to_get && method != "HEAD") {
      method = "GET";
      body.clear();
      std::erase_if(request_headers, [](const auto& h) {
        return ascii_iequals(h.first, "Content-Type") || ascii_iequals(h.first, "Content-Length");
      });
    }
    UrlHandle a(curl_url());
    UrlHandle b(curl_url());
    std::optional<std::string> host_a;
    std::optional<std::string> host_b;
    if (a && b && curl_url_set(a.get(), CURLUPART_URL, from.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(b.get(), CURLUPART_URL, to.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      host_a = url_part(a.get(), CURLUPART_HOST, 0);
      host_b = url_part(b.get(), CURLUPART_HOST, 0);
    }
    if (!host_a || !host_b || !ascii_iequals(*host_a, *host_b)) {
      std::erase_if(request_headers, [](const auto& h) {
        return ascii_iequals(h.first, "Authorization") || ascii_iequals(h.first, "Cookie") ||
               ascii_iequals(h.first, "Proxy-Authorization") || ascii_iequals(h.first, "User-Agent");
      });
    }
    if (origin_bound_user_agent && !same_origin(from, to)) {
      std::erase_if(request_headers, [](const auto& h) { return ascii_iequals(h.first, "User-Agent"); });
    }
  }

  Result<std::size_t, IoError> read(char* out, std::size_t cap) {
    if (cap == 0) return std::size_t{0};
    if (buffer_pos == buffer.size() && !done) {
      if (body_error) return err(*body_error);
      if (!attached) return std::size_t{0};
      if (paused) {
        paused = false;
        curl_easy_pause(lane->easy, CURLPAUSE_CONT);
      }
      if (auto waited = pump(Until::Data); !waited) {
        body_error = waited.error() == Stop::Cancelled ? cancelled_io() : timed_out_io();
        detach();
        return err(*body_error);
      }
    }
    LAUNCHER_CHECK(buffer_pos <= buffer.size());
    if (buffer_pos < buffer.size()) {
      const std::size_t n = std::min(cap, buffer.size() - buffer_pos);
      std::memcpy(out, buffer.data() + buffer_pos, n);
      buffer_pos += n;
      if (buffer_pos == buffer.size()) {
        buffer.clear();
        buffer_pos = 0;
      }
      return n;
    }
    if (body_error) return err(*body_error);
    if (done && result != CURLE_OK) {
      body_error = io_error_of(failure_from_curl(result, os_errno(), errbuf));
      detach();
      return err(*body_error);
    }
    // Finished cleanly: the connection goes back with the lane.
    detach();
    return std::size_t{0};
  }
};

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;
Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

int Response::status() const { return impl_ ? impl_->status : 0; }

const HeaderList& Response::headers() const {
  static const HeaderList kNone;
  return impl_ ? impl_->headers : kNone;
}

std::optional<std::string> Response::header(std::string_view name) const {
  return find_header(headers(), name);
}

Result<std::size_t, IoError> Response::read(char* buf, std::size_t cap) {
  if (!impl_) return std::size_t{0};
  return impl_->read(buf, cap);
}

Result<std::string, IoError> Response::read_to_string(std::size_t limit, std::size_t spare) {
  const auto too_long = [limit] {
    return IoError::custom(IoErrorKind::InvalidData,
                           "response body is longer than " + std::to_string(limit) + " bytes");
  };
  std::size_t announced = 0;
  if (auto length = header("Content-Length")) {
    const std::string_view text = trim_ascii(*length, kSpaceTabCrLf);
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (text.size() > 19 || std::stoull(std::string(text)) > limit) return err(too_long());
      announced = static_cast<std::size_t>(std::stoull(std::string(text)));
    }
  }
  std::string out;
  // One block of the announced size (within the limit) instead of a copy at
  // every doubling; the announcement is only a hint, the limit still holds.
  if (announced > 0) out.reserve(announced + spare);
  char chunk[16 * 1024];
  for (;;) {
    auto n = read(chunk, sizeof chunk);
    if (!n) return err(std::move(n).error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return err(too_long());
    out.append(chunk, *n);
  }
}

std::optional<std::chrono::milliseconds> retry_after_delay(std::string_view value,
                                                           std::chrono::system_clock::time_point now) {
  value = trim_ascii(value, kSpaceTabCrLf);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Far beyond any wait a caller accepts; keeps the arithmetic in range.
    constexpr long long kLongest = 1'000'000'000;
    long long seconds = 0;
    for (const char c : value) seconds = std::min(kLongest, seconds * 10 + (c - '0'));
    return std::chrono::milliseconds(seconds * 1000);
  }
  const std::time_t when = curl_getdate(std::string(value).c_str(), nullptr);
  if (when == static_cast<std::time_t>(-1)) return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(when);
  if (at <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(at - now);
}

std::string encode_url_text(std::string_view url) {
  const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!url.empty() && c0_or_space(url.front())) url.remove_prefix(1);
  while (!url.empty() && c0_or_space(url.back())) url.remove_suffix(1);
  std::string text;
  text.reserve(url.size());
  for (const char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  // Where the path begins: after "scheme://authority", after "//authority"
  // of a scheme-relative address, or at the start of a relative one.
  std::size_t from = 0;
  if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0])) != 0) {
    std::size_t i = 1;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) != 0 || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.')) {
      ++i;
    }
    if (i < text.size() && text[i] == ':') from = i + 1;
  }
  if (text.compare(from, 2, "//") == 0) {
    from = text.find_first_of("/?#", from + 2);
    if (from == std::string::npos) from = text.size();
  }

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = text.substr(0, from);
  out.reserve(text.size() + 16);
  for (std::size_t k = from; k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    const bool encode = b == ' ' || b >= 0x80 || std::strchr("\"<>`{}", static_cast<int>(b)) != nullptr;
    if (encode && b != 0) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>()) {
  init_curl_once();
  if (!options.resolver) options.resolver = std::make_shared<TimedResolver>();
  impl_->ca_pem = options.ca_pem.empty() ? std::string(config::kCaBundlePem) : options.ca_pem;
  impl_->options = std::move(options);
}

HttpClient::~HttpClient() = default;

Result<Response, HttpFailure> HttpClient::send(const Request& request) {
  auto t = std::make_unique<Response::Impl>();
  t->client = impl_;
  t->method = request.method.empty() ? "GET" : request.method;
  std::transform(t->method.begin(), t->method.end(), t->method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (t->method.empty() || !std::all_of(t->method.begin(), t->method.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
      })) {
    return err(transport(TransportKind::InvalidUrl, "invalid request method"));
  }
  t->body = request.body;
  t->request_headers = request.headers;
  t->origin_bound_user_agent = request.origin_bound_user_agent;
  t->cancelled = request.cancelled;
  if (request.deadline) t->deadline = Clock::now() + *request.deadline;
  if (auto ran = t->run(request.url); !ran) return err(std::move(ran).error());
  return Response(std::move(t));
}

}  // namespace launcher::updater
