/*
 * Runs a small HTTP server on the loopback address for tests. One thread accepts connections and
 * gives each its own worker, which reads requests in turn, records them and hands them to the
 * handler with a Connection to answer through. The flag stopping_ is shared by all of these
 * threads, and mu_ guards the lists of workers, open sockets and recorded requests. Stopping sets
 * the flag, ends the acceptor first and then wakes and joins the workers, so no worker can be
 * added while they are being collected.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/sockets.h"

namespace launcher::test {
namespace {
bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal would read past a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}
}  // namespace

std::optional<std::string> RawRequest::header(std::string_view name) const {
  // The first match wins when a header is repeated.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string RawRequest::path() const { return target.substr(0, target.find('?')); }

// Compares the raw text without percent-decoding and returns the first match. For "/f?a=1&b", a
// gives "1", b gives an empty string and c gives nothing.
std::optional<std::string> RawRequest::query_param(std::string_view key) const {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest(target);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    const auto eq = part.find('=');
    if (part.substr(0, eq) == key)
      return std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string status_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    // Other codes still get a well-formed status line.
    default:
      return "Status";
  }
}

// A send may take only part of the bytes, so the rest is sent until none is left; an interrupted
// call is repeated.
bool Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send_some(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Connection::respond(int status, const Headers& headers, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + status_reason(status) + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    // A length given by the caller is kept even if it does not match the body, which lets a test
    // announce 100 bytes and send 2.
    if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) has_length = true;
    head += k + ": " + v + "\r\n";
  }
  if (!has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  return write(head) && write(body);
}

void Connection::close_now() {
  ::shutdown(fd_, SHUT_RDWR);
  // The socket is only shut down above; serve sees this flag after the handler returns and closes
  // the descriptor itself, so it is closed once.
  close_ = true;
}

bool Connection::sleep_for(std::chrono::milliseconds d) const {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping_.load()) return false;
    // Slices of at most 10 ms let a stop be noticed soon. The extra millisecond makes up for
    // rounding down: with 0.4 ms left the cast gives 0, and the loop would spin without sleeping.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(10),
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()) +
            std::chrono::milliseconds(1)));
  }
  return !stopping_.load();
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = tcp_socket();
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    ::close(listen_fd_);
    // The destructor does not run when a constructor throws, hence the close just before.
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket is listening and port_ is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
  // Only the first call does the work; the destructor's call after an explicit stop returns here.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutting the sockets down wakes workers blocked in recv or send; each worker still closes
    // its own.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the lock, since a worker needs mu_ to take its socket off the list before it
  // ends.
  for (auto& t : workers) t.join();
}

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RawRequest> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

void LoopbackServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long a stop can go unnoticed when nobody connects.
    const int r = ::poll(&p, 1, 50);
    if (r <= 0) continue;
    const int fd = accept_connection(listen_fd_);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // head and body go out as two writes
    ++connections_;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    // The socket is listed under the same lock as its worker, so stop finds both or neither.
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  // Bytes received beyond one request stay here and begin the next one on the same connection.
  std::string buf;
  char chunk[65536];
  for (;;) {
    // Read one request head.
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (stopping_.load()) goto done;
      if (r <= 0) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) goto done;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    {
      RawRequest req;
      std::string_view head(buf.data(), head_end);
      const auto line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      const auto s1 = line.find(' ');
      const auto s2 = line.rfind(' ');
      req.method = std::string(line.substr(0, s1));
      // The target lies between the first and the last space: in "GET /a?x=1 HTTP/1.1" these are
      // at 3 and 10, which leaves the 6 characters "/a?x=1".
      req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
      std::string_view rest =
          line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      while (!rest.empty()) {
        const auto e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        const auto colon = h.find(':');
        if (colon != std::string_view::npos)
          req.headers.emplace_back(trim(h.substr(0, colon)), trim(h.substr(colon + 1)));
        // The head was cut before its blank line, so the last header has no line end of its own.
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e + 2);
      }
      buf.erase(0, head_end + 4);
      std::size_t body_len = 0;
      if (auto cl = req.header("Content-Length")) body_len = std::stoul(*cl);
      while (buf.size() < body_len) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) goto done;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      req.body = buf.substr(0, body_len);
      buf.erase(0, body_len);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the handler runs, so a test can see a request whose answer is still
        // being held back. The lock is released first, so a slow handler does not block other
        // connections.
        requests_.push_back(req);
      }
      Connection conn(fd, stopping_);
      handler_(req, conn);
      if (conn.closing() || stopping_.load()) goto done;
    }
  }
done : {
  std::lock_guard<std::mutex> lock(mu_);
  // Taken off the list before the close; otherwise stop could shut down a new socket that had been
  // given the same number.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}
  ::close(fd);
}

}  // namespace launcher::test
