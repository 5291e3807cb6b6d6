// The two steps of starting a child that differ between Linux and macOS
// (os_linux.cpp / os_macos.cpp); only os_posix.cpp uses them.
//
// A child starts with a clean descriptor table: its standard streams and
// nothing else. Every descriptor the launcher holds (the instance lock, pipes,
// sockets, files other threads have open) stays out of it, so a child that
// outlives the launcher cannot keep the lock or a pipe end alive.
#pragma once

#include <sys/types.h>

namespace launcher::platform::detail {

// A pipe whose two ends are close-on-exec. 0 or the error number.
int make_cloexec_pipe(int fds[2]);

// posix_spawn of `path` with the environment; the child gets descriptors 0
// and 2 as they are, descriptor 1 from `stdout_fd` (-1: as it is) and no
// other descriptor. 0 or the error number.
int spawn_clean(pid_t* pid, const char* path, char* const argv[], int stdout_fd);

}  // namespace launcher::platform::detail
