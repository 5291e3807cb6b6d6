// Test peer: the Sentry-compatible receiver of tests/node (sentry-testkit)
// started as a child process on 127.0.0.1 and stopped by its process id.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace launcher::test {

class NodeReceiver {
 public:
  NodeReceiver();
  ~NodeReceiver();
  NodeReceiver(const NodeReceiver&) = delete;
  NodeReceiver& operator=(const NodeReceiver&) = delete;

  // Empty when the receiver came up; otherwise why not.
  const std::string& start_error() const { return error_; }
  std::uint16_t port() const { return port_; }
  std::string dsn(std::string_view public_key) const;
  // {"reports": [...], "logs": [...], "requests": [...]} as received so far.
  nlohmann::json dump();
  // Dumps until `done` holds or `timeout` passes; returns the last dump.
  // The timeout only bounds a failing test: a passing one returns as soon as
  // `done` holds.
  nlohmann::json wait_until(const std::function<bool(const nlohmann::json&)>& done,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

 private:
  bool read_line(std::string& line, std::chrono::milliseconds timeout);

  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
  std::uint16_t port_ = 0;
  std::string project_ = "4242";
  std::string error_;
};

}  // namespace launcher::test
