// Socket calls of the loopback test servers whose spelling differs between
// Linux and macOS, split the way src/platform splits the OS layer:
// sockets_linux.cpp uses the atomic close-on-exec flags and MSG_NOSIGNAL,
// sockets_macos.cpp sets FD_CLOEXEC after the call and SO_NOSIGPIPE on each
// socket. Every descriptor made here is close-on-exec (the tests start
// launcher processes, which must not inherit the servers' sockets), and no
// write to a closed peer raises SIGPIPE.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace launcher::test {

// A TCP socket (AF_INET, SOCK_STREAM); -1 with errno on failure.
int tcp_socket();
// The next pending connection of `listen_fd`; -1 with errno on failure.
int accept_connection(int listen_fd);
// One send() call that reports a closed peer as an error (EPIPE) instead of
// a signal.
ssize_t send_some(int fd, const void* data, std::size_t size);

}  // namespace launcher::test
