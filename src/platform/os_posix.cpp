// POSIX parts of the OS layer shared by Linux and macOS.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/os.h"
#include "platform/text.h"
#include "platform/thread.h"

extern char** environ;

namespace launcher::platform {
namespace {

std::vector<char*> make_argv(const std::filesystem::path& program, const std::vector<std::string>& args,
                             std::vector<std::string>& storage) {
  storage.clear();
  storage.push_back(program.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::filesystem::path launcher_folder(const std::filesystem::path& executable) {
  const std::filesystem::path macos = executable.parent_path();
  if (macos.empty() || macos == executable) return {};
  const std::filesystem::path contents = macos.parent_path();
  const std::filesystem::path bundle = contents.parent_path();
  const std::string bundle_name = bundle.filename().string();
  const bool in_bundle =
      ascii_iequals(macos.filename().string(), "MacOS") &&
      ascii_iequals(contents.filename().string(), "Contents") && bundle_name.size() > 4 &&
      ascii_iequals(std::string_view(bundle_name).substr(bundle_name.size() - 4), ".app") &&
      !bundle.parent_path().empty() && bundle.parent_path() != bundle;
  return in_bundle ? bundle.parent_path() : macos;
}

Result<std::filesystem::path, std::string> executable_dir() {
  auto path = executable_path();
  if (!path) return err(path.error());
  std::filesystem::path folder = launcher_folder(*path);
  if (folder.empty()) return err(std::string("Calistirilabilir dizin bulunamadi"));
  return folder;
}

std::string errno_text(int e) {
  char buf[256] = {};
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* s = strerror_r(e, buf, sizeof buf);
  return s ? std::string(s) : std::string();
#else
  if (strerror_r(e, buf, sizeof buf) != 0) return "Unknown error " + std::to_string(e);
  return std::string(buf);
#endif
}

LocalTime local_time_now() {
  using namespace std::chrono;
  auto now = system_clock::now().time_since_epoch();
  if (now.count() < 0) now = system_clock::duration::zero();
  const auto ms = duration_cast<milliseconds>(now).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  LocalTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = static_cast<int>(ms % 1000);
  return t;
}

std::optional<std::int64_t> local_time_to_unix(int year, int month, int day, int hour, int minute,
                                               int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

ProcessOutput run_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
  ProcessOutput out;
  int fds[2];
  if (pipe(fds) != 0) {
    out.start_error = errno;
    return out;
  }
  // Neither end may leak into a child started by another thread meanwhile
  // (dup2 in our own child clears the flag on its standard output).
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<std::string> storage;
  auto argv = make_argv(program, args, storage);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    out.start_error = rc;
    return out;
  }
  out.started = true;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.standard_output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

int spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  auto argv = make_argv(program, args, storage);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc == 0) {
    // Nobody waits for the child; reap it when it ends so it leaves no zombie.
    auto reaper = spawn_thread(std::nullopt, [pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    if (reaper) reaper->detach();
  }
  return rc;
}

}  // namespace launcher::platform
