// POSIX parts of the OS layer shared by Linux and macOS.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/os.h"
#include "platform/os_spawn.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace launcher::platform {
namespace {

// The returned pointers point into `storage`, so the caller must keep that vector alive and
// unchanged until the child has been started. Every string is added before the first pointer is
// taken, since a later push_back could move the strings. Program "/a/b" with args {"-x"} gives
// {"/a/b", "-x", nullptr}.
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

// Works on the path text alone and never touches the disk. "/Apps/L.app/Contents/MacOS/run" gives
// "/Apps", while "/opt/game/run" gives "/opt/game".
std::filesystem::path launcher_folder(const std::filesystem::path& executable) {
  const std::filesystem::path macos = executable.parent_path();
  // The root is its own parent, so "/" counts as having no folder.
  if (macos.empty() || macos == executable) return {};
  const std::filesystem::path contents = macos.parent_path();
  const std::filesystem::path bundle = contents.parent_path();
  const std::string bundle_name = bundle.filename().string();
  // The length test must come before substr, where a shorter name would make size() - 4 wrap
  // around. A relative "L.app/Contents/MacOS/run" has nothing above the bundle, so the MacOS
  // folder is the result.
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
  // This GNU variant may return a pointer to a static string and leave `buf` untouched, so only
  // the returned pointer counts.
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
  // Also keeps the millisecond remainder below from turning negative.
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
  // -1 is also the valid result for one second before the epoch. Only errno tells that from a
  // failure, so it has to be cleared first.
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

ProcessOutput run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          std::optional<std::chrono::milliseconds> time_limit) {
  ProcessOutput out;
  int fds[2];
  if (const int e = detail::make_cloexec_pipe(fds); e != 0) {
    out.start_error = e;
    return out;
  }
  std::vector<std::string> storage;
  auto argv = make_argv(program, args, storage);
  pid_t pid = 0;
  const int rc = detail::spawn_clean(&pid, program.c_str(), argv.data(), fds[1]);
  // While this process holds a write end, read would never report end of file, even after the
  // child has exited.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    out.start_error = rc;
    return out;
  }
  out.started = true;
  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline =
      time_limit ? std::optional<Clock::time_point>(Clock::now() + *time_limit) : std::nullopt;
  char buf[4096];
  for (;;) {
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        out.timed_out = true;
        break;
      }
      pollfd p{fds[0], POLLIN, 0};
      // `left` was rounded down, so one millisecond is added to avoid waking just before the
      // deadline: 5.7 ms left becomes a 6 ms wait. The cap keeps the value within int, and longer
      // limits simply take several rounds.
      const int ready = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;  // the deadline check above ends the wait
      if (ready < 0) break;
    }
    // Without a time limit this call does the blocking; with one, poll has already reported data
    // or a hang-up.
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.standard_output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  // A child past its time limit is ended; nobody else would reap it.
  if (out.timed_out) kill(pid, SIGKILL);
  int status = 0;
  // The child is not reaped before this point, so its pid cannot have been reused when the kill
  // above runs.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit code of 3 is reported as 3, and death by a signal as -1.
  out.exit_status = !out.timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

int spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  auto argv = make_argv(program, args, storage);
  pid_t pid = 0;
  const int rc = detail::spawn_clean(&pid, program.c_str(), argv.data(), -1);
  if (rc == 0) {
    // Nobody waits for the child; reap it when it ends so it leaves no zombie.
    auto reaper = spawn_thread(std::nullopt, [pid] {
      // `pid` is captured by value because the detached thread can outlive this call.
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    if (reaper) reaper->detach();
  }
  return rc;
}

}  // namespace launcher::platform
