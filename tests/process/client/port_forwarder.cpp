/*
 * Accepts loopback connections on one thread and gives each a relay thread, which copies bytes
 * between the client and a new connection to the target port. Both loops poll for at most 50 ms at
 * a time, so they notice stopping_ soon after the destructor sets it. The destructor joins the
 * acceptor before it collects the relay threads, because the acceptor is the one that adds to that
 * list.
 */
#include "port_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/sockets.h"

namespace launcher::test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A send may take only part of the data, so this repeats with the rest. An error or a zero result
// returns false, which ends the relay.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send_some(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

PortForwarder::PortForwarder(std::uint16_t listen_port, std::uint16_t target_port)
    : target_port_(target_port) {
  listen_fd_ = tcp_socket();
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(listen_port);
  // The socket is closed here on failure because the destructor does not run when the constructor
  // throws.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on port " + std::to_string(listen_port));
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

PortForwarder::~PortForwarder() {
  stopping_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> relays;
  {
    std::lock_guard<std::mutex> lock(mu_);
    relays.swap(relays_);
  }
  for (auto& t : relays) t.join();
}

void PortForwarder::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = accept_connection(listen_fd_);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    relays_.emplace_back([this, fd] { relay(fd); });
  }
}

void PortForwarder::relay(int client_fd) {
  const int upstream = tcp_socket();
  sockaddr_in addr = loopback(target_port_);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(upstream);
    ::close(client_fd);
    return;
  }
  pollfd fds[2] = {{client_fd, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buf[65536];
  while (!stopping_.load()) {
    if (::poll(fds, 2, 50) <= 0) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // Hang-ups and errors also go on to recv, which reports them as zero or a negative result.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // Index 1 - i is the opposite socket. The end of either stream ends both directions.
      if (n <= 0 || !write_all(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) done = true;
    }
    if (done) break;
  }
  ::close(upstream);
  ::close(client_fd);
}

}  // namespace launcher::test
