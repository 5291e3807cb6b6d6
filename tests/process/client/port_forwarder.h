// Listens on a fixed loopback port and relays every connection, byte for
// byte in both directions, to another loopback port. The launcher variant
// under test has its tenant address fixed at build time, while the test
// tenant server picks a free port; this joins the two. Owns its threads and
// sockets and stops them when destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace launcher::test {

class PortForwarder {
 public:
  PortForwarder(std::uint16_t listen_port, std::uint16_t target_port);
  ~PortForwarder();
  PortForwarder(const PortForwarder&) = delete;
  PortForwarder& operator=(const PortForwarder&) = delete;

 private:
  void accept_loop();
  void relay(int client_fd);

  std::uint16_t target_port_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> relays_;
};

}  // namespace launcher::test
