// Linux side of the test sockets: the close-on-exec flag is set atomically
// and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
#include <sys/socket.h>

#include "support/sockets.h"

namespace launcher::test {

int tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int accept_connection(int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

ssize_t send_some(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

}  // namespace launcher::test
