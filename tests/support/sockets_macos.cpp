// macOS side of the test sockets: no SOCK_CLOEXEC, accept4 or MSG_NOSIGNAL
// there, so the close-on-exec flag is set right after the call and each
// socket carries SO_NOSIGPIPE. The short window between the call and the
// flag only matters to a child started from another thread in between; the
// tests start their launcher processes from the test thread.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/sockets.h"

namespace launcher::test {
namespace {

int prepared(int fd) {
  if (fd < 0) return fd;
  const int one = 1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  return fd;
}

}  // namespace

int tcp_socket() { return prepared(::socket(AF_INET, SOCK_STREAM, 0)); }

int accept_connection(int listen_fd) { return prepared(::accept(listen_fd, nullptr, nullptr)); }

ssize_t send_some(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, 0); }

}  // namespace launcher::test
