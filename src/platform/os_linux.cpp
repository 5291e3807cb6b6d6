// Linux side of the OS layer.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/os.h"
#include "platform/os_spawn.h"

extern char** environ;

namespace launcher::platform {

Result<std::filesystem::path, std::string> executable_path() {
  std::error_code ec;
  std::filesystem::path raw = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err("Calistirilabilir yol alinamadi: " + errno_text(ec.value()));
  auto canonical = std::filesystem::canonical(raw, ec);
  return ec ? raw : canonical;
}

std::filesystem::path temp_dir() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  return "/tmp";
}

namespace detail {

int make_cloexec_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

int spawn_clean(pid_t* pid, const char* path, char* const argv[], int stdout_fd) {
  posix_spawn_file_actions_t actions;
  if (const int e = posix_spawn_file_actions_init(&actions); e != 0) return e;
  int rc = 0;
  // dup2 clears close-on-exec on the copy; the original is closed below with
  // everything else above the standard streams.
  if (stdout_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (rc == 0) rc = posix_spawn(pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace detail

}  // namespace launcher::platform
