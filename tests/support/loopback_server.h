// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: each request is handed
// to a handler that writes whatever bytes it likes (a proper response, a
// garbled one, a slow one, nothing at all). Requests are recorded. The
// server owns its threads and sockets and stops them when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace launcher::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RawRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  std::string path() const;                                        // target without the query
  std::optional<std::string> query_param(std::string_view key) const;
};

class Connection {
 public:
  Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  // Writes all bytes; false when the peer is gone.
  bool write(std::string_view bytes);
  // A complete response with Content-Length (unless headers carry their own).
  bool respond(int status, const Headers& headers = {}, std::string_view body = {});
  // Closes the connection after the handler returns (no keep-alive).
  void close_after() { close_ = true; }
  // Closes the socket now (abrupt end of a body, for example).
  void close_now();
  // Sleeps up to `d`, returning early (false) when the server stops.
  bool sleep_for(std::chrono::milliseconds d) const;
  bool stopping() const { return stopping_.load(); }
  bool closing() const { return close_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  bool close_ = false;
};

std::string status_reason(int status);

class LoopbackServer {
 public:
  using Handler = std::function<void(const RawRequest&, Connection&)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<RawRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const { return connections_.load(); }
  void stop();

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<RawRequest> requests_;
};

}  // namespace launcher::test
