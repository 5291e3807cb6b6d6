// macOS side of the OS layer.
#include "platform/os.h"

#include <fcntl.h>
#include <mach-o/dyld.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/os_spawn.h"

extern char** environ;

namespace launcher::platform {

Result<std::filesystem::path, std::string> executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return err("Calistirilabilir yol alinamadi: " + errno_text(ENAMETOOLONG));
  }
  std::filesystem::path raw(buf.data());
  std::error_code ec;
  auto canonical = std::filesystem::canonical(raw, ec);
  return ec ? raw : canonical;
}

std::filesystem::path temp_dir() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  char buf[1024];
  const size_t n = confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
  if (n > 0 && n <= sizeof buf) return std::filesystem::path(buf);
  return "/tmp";
}

namespace detail {

// macOS has no pipe2. The gap between pipe and fcntl is harmless for our own
// children (spawn_clean passes only what it names); it only matters for a
// program started some other way, which the launcher does not do.
int make_cloexec_pipe(int fds[2]) {
  if (pipe(fds) != 0) return errno;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
}

int spawn_clean(pid_t* pid, const char* path, char* const argv[], int stdout_fd) {
  posix_spawnattr_t attr;
  if (const int e = posix_spawnattr_init(&attr); e != 0) return e;
  posix_spawn_file_actions_t actions;
  if (const int e = posix_spawn_file_actions_init(&actions); e != 0) {
    posix_spawnattr_destroy(&attr);
    return e;
  }
  // Only the descriptors named in the file actions reach the child. A
  // standard stream this process does not have is not named (inheriting a
  // closed descriptor would fail the whole start).
  const auto inherit = [&actions](int fd) {
    return fcntl(fd, F_GETFD) == -1 ? 0 : posix_spawn_file_actions_addinherit_np(&actions, fd);
  };
  int rc = posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_CLOEXEC_DEFAULT));
  if (rc == 0) rc = inherit(STDIN_FILENO);
  if (rc == 0) {
    rc = stdout_fd >= 0 ? posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO)
                        : inherit(STDOUT_FILENO);
  }
  if (rc == 0) rc = inherit(STDERR_FILENO);
  if (rc == 0) rc = posix_spawn(pid, path, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace detail

}  // namespace launcher::platform
